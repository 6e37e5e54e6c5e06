#pragma once
// VRM's error body: a code (decimal text) and a description.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace fusioncompute {

struct RESTful_Error {
  enum { MIN_ERROR_CODE = 10000000, MAX_ERROR_CODE = 90000000 };

  std::string code;  // "errorCode"
  std::string des;   // "errorDes"

  // Both keys required; false after logging (the body, masked, goes with the message).
  bool operator<<(const json_spirit::Value& val);
  // The code as a number within MIN_ERROR_CODE..MAX_ERROR_CODE, or -1 after logging when it is
  // empty, not a whole decimal number, or outside that range: a refusal never reads as 0.
  int parse_code() const;
};

// VRM's reason for refusing a request, for a log line: "<code>: <description>" from an error
// body, else "no answer" (status 0) or the HTTP status.
std::string refusal_text(int status, const json_spirit::Value& body);

} // namespace fusioncompute
