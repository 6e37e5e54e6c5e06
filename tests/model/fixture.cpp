/*
 * Helpers for the model tests that read JSON fixtures from the source tree and parse inline text.
 * Any failure throws std::runtime_error carrying the path or the reader's message, so a test stops
 * instead of working on a null value.
 */
#include "tests/model/fixture.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace model_test {

json_spirit::Value fixture(const std::string& name)
{
  // FC_SOURCE_DIR roots the fixtures folder; without it, the path is relative to the working
  // directory.
  const char* const root = std::getenv("FC_SOURCE_DIR");
  const std::string path =
      std::string(root != nullptr ? root : ".") + "/tests/model/fixtures/" + name;
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot open fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  json_spirit::Value v;
  std::string error;
  if (!json_spirit::read(text.str(), v, &error))
    throw std::runtime_error("fixture " + path + ": " + error);
  return v;
}

json_spirit::Object fixture_object(const std::string& name)
{
  // get_obj throws if the fixture's top level is not an object.
  return fixture(name).get_obj();
}

json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  if (!json_spirit::read(text, v, &error))
    throw std::runtime_error("bad JSON in test: " + error);
  return v;
}

// Writes v and reads the text back, so the result holds only what the writer emits; for example, a
// secure string comes back as an ordinary string, since write emits its text.
json_spirit::Value plain(const json_spirit::Value& v)
{
  return parse(json_spirit::write(v));
}

} // namespace model_test
