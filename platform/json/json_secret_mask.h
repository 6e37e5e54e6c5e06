#pragma once
// Masking of secrets in JSON values before they are written to a log: the members whose names
// say they carry a password, token, key, certificate, cipher key or IV, at any depth. Every dump
// of outside or user data for a log goes through here, in the platform and in the plug-in alike.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace json_spirit {

// The text that replaces a secret.
extern const char* const secret_member_mask;

// True for a member name that carries a secret. Letter case, "-" and "_" do not matter:
// "password", "X-Auth-Key", "access_key", "secret_key", "key", "iv", "token", "cacert",
// "certificate", ... are secrets; "keys" or "monkey" are not.
bool is_secret_member(const std::string& name);

// A copy of the value whose secret members (non-empty ones) hold secret_member_mask.
Value mask_secret_members(const Value& v);

// Compact JSON text of the masked copy.
std::string dump_masked(const Value& v);

} // namespace json_spirit
