#pragma once
// The receiver of a streaming JSON parse (yajl underneath). Each event handler answers non-zero
// to go on and 0 to stop the parse there; the defaults accept and ignore their event, except
// that integers and doubles are passed on as number text to handle_number_i, so a handler that
// only takes number text sees every number.
#include <cstddef>
#include <string>

class YAJL_Handler {
public:
  YAJL_Handler() = default;
  virtual ~YAJL_Handler();
  YAJL_Handler(const YAJL_Handler&) = delete;
  YAJL_Handler& operator=(const YAJL_Handler&) = delete;

  virtual int handle_null_i();
  virtual int handle_boolean_i(bool value);
  virtual int handle_integer_i(long long value);
  virtual int handle_double_i(double value);
  virtual int handle_number_i(const char* text, size_t len);
  virtual int handle_string_i(const char* text, size_t len);
  virtual int handle_start_map_i();
  virtual int handle_map_key_i(const char* key, size_t len);
  virtual int handle_end_map_i();
  virtual int handle_start_array_i();
  virtual int handle_end_array_i();
};

// Feeds one whole document to `handler`, numbers as text. 0 when the document parsed to its end;
// -1 when it is not complete, well-formed JSON or a handler stopped the parse, with the reason
// in `error` when given.
int yajl_parse_document(YAJL_Handler& handler, const char* text, size_t len, std::string* error);
