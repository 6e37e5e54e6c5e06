#pragma once
// Builds a JSON value from parse events. parse() feeds it a whole text through yajl; callers
// with a parser of their own call the event functions directly. Each event answers true to go
// on and false when the text cannot become a value (error() then says why).
#include "platform/json/json_spirit_value.h"

#include <cstddef>
#include <string>
#include <vector>

namespace json_spirit {

class JSON_Parser {
public:
  // Deeper nesting is refused: freeing or copying such a value would exhaust the stack.
  static constexpr int max_levels = 512;

  JSON_Parser() = default;
  JSON_Parser(const JSON_Parser&) = delete;
  JSON_Parser& operator=(const JSON_Parser&) = delete;

  bool null();
  bool boolean(bool v);
  bool number(const char* text, std::size_t len);
  bool string(const char* text, std::size_t len);
  bool start_map();
  bool map_key(const char* text, std::size_t len);
  bool end_map();
  bool start_array();
  bool end_array();

  // The key being read in the innermost open object (empty outside objects).
  const String_type& key() const;
  // Open objects and arrays: 1 inside the top-level object.
  int levels() const { return static_cast<int>(stack_.size()); }
  // The value built so far; complete once the top-level value has ended.
  Value& result() { return result_; }
  const Value& result() const { return result_; }
  const std::string& error() const { return error_; }

  // Parses a whole text (one JSON value, blanks around it allowed) into result().
  // false on a syntax error, invalid UTF-8 or too deep nesting, with error() set.
  bool parse(const char* text, std::size_t len);
  bool parse(const std::string& text) { return parse(text.data(), text.size()); }
  // Forgets the value, the error and any open levels.
  void reset();

private:
  struct Level {
    Value* container;  // an object or an array
    String_type key;   // objects: the key of the member to come
  };
  bool add_(Value&& v);
  bool open_(Value&& container);
  bool close_(Value_type kind);

  Value result_;
  std::vector<Level> stack_;
  bool done_ = false;  // the top-level value is complete
  std::string error_;
};

// Parses text into out; on failure out is unchanged and *error (when given) holds the reason.
bool read(const std::string& text, Value& out, std::string* error = nullptr);

} // namespace json_spirit

// The runtime's name for the parser.
using JSON_Parser = json_spirit::JSON_Parser;
