#pragma once
// JSON fixtures of tests/model/fixtures, and small JSON helpers for the tests.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace model_test {

// The parsed fixture file; fails the calling test (fatally) when it cannot be read.
json_spirit::Value fixture(const std::string& name);
json_spirit::Object fixture_object(const std::string& name);

// A value parsed from JSON text.
json_spirit::Value parse(const std::string& text);

// The value with secure strings turned into plain strings (as a peer reads them back).
json_spirit::Value plain(const json_spirit::Value& v);

} // namespace model_test
