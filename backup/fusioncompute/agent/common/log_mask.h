#pragma once
// JSON text for log messages with every secret masked: passwords, tokens, access, secret and
// authentication keys, certificates, cipher keys and IVs, at any depth. The plug-in's names for
// the platform's masking (platform/json/json_secret_mask.h), so both mask the same members.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace fusioncompute {

// The text that replaces a secret.
extern const char* const LOG_SECRET_MASK;

// True for a member name that carries a secret ("password", "X-Auth-Key", "access_key",
// "secret_key", "key", "iv", "token", "cacert", ...; letter case, "-" and "_" do not matter).
bool is_secret_key(const std::string& name);

// A copy of the value whose secret members (non-empty ones) hold LOG_SECRET_MASK.
json_spirit::Value mask_secrets(const json_spirit::Value& v);

// Compact JSON text of the masked copy.
std::string dump_for_log(const json_spirit::Value& v);
std::string dump_for_log(const json_spirit::Object& obj);

} // namespace fusioncompute
