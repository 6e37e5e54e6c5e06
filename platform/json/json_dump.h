#pragma once
// Renders a JSON value as compact JSON text. JSON_Dump is meant for log messages: secure strings
// are masked unless reveal_secure is set. write() renders everything, for texts sent to peers.
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <string>

namespace json_spirit {

class JSON_Dump {
public:
  explicit JSON_Dump(const Value& value, bool reveal_secure = false);
  explicit JSON_Dump(const Object& obj, bool reveal_secure = false);
  explicit JSON_Dump(const Array& arr, bool reveal_secure = false);

  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  std::size_t length() const { return text_.size(); }

private:
  std::string text_;
};

// The text that stands for a secure string in a masked dump.
extern const char* const secure_mask;

// Appends the JSON text of the value to out; secure strings are masked unless reveal_secure.
void write_to(std::string& out, const Value& value, bool reveal_secure);
void write_to(std::string& out, const Object& obj, bool reveal_secure);
void write_to(std::string& out, const Array& arr, bool reveal_secure);

// The full JSON text, secure strings included. Reals keep the fewest digits that read back to
// the same double; integers are exact; non-finite reals become null.
std::string write(const Value& value);
std::string write(const Object& obj);
std::string write(const Array& arr);

} // namespace json_spirit

// The runtime's name for the dumper.
using JSON_Dump = json_spirit::JSON_Dump;
