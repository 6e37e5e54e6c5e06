/*
 * Bridges yajl's C callbacks to YAJL_Handler's virtual methods. Each on_* function casts the
 * context pointer back to the handler and forwards the event, with the bytes reinterpreted as
 * char. yajl_parse_document builds a parser with these callbacks and the handler as context,
 * parses the whole buffer, completes the parse and turns any failure into -1 with a reason. yajl
 * holds only a raw pointer to the handler.
 */
#include "platform/json/yajl_handler.h"

#include <yajl/yajl_parse.h>

#include <cstdio>
#include <memory>

YAJL_Handler::~YAJL_Handler() = default;

int YAJL_Handler::handle_null_i() { return 1; }
int YAJL_Handler::handle_boolean_i(bool) { return 1; }

int YAJL_Handler::handle_integer_i(long long value)
{
  char text[32];
  // snprintf returns the length it wrote, which becomes the text length. A long long needs at most
  // 20 characters, so 32 bytes are never cut short.
  const int n = std::snprintf(text, sizeof text, "%lld", value);
  return handle_number_i(text, static_cast<size_t>(n));
}

int YAJL_Handler::handle_double_i(double value)
{
  char text[40];
  // Seventeen significant digits bring any double back exactly when parsed again; for example, 0.1
  // prints as 0.10000000000000001.
  const int n = std::snprintf(text, sizeof text, "%.17g", value);
  return handle_number_i(text, static_cast<size_t>(n));
}

int YAJL_Handler::handle_number_i(const char*, size_t) { return 1; }
int YAJL_Handler::handle_string_i(const char*, size_t) { return 1; }
int YAJL_Handler::handle_start_map_i() { return 1; }
int YAJL_Handler::handle_map_key_i(const char*, size_t) { return 1; }
int YAJL_Handler::handle_end_map_i() { return 1; }
int YAJL_Handler::handle_start_array_i() { return 1; }
int YAJL_Handler::handle_end_array_i() { return 1; }

namespace {

YAJL_Handler& to_handler(void* ctx) { return *static_cast<YAJL_Handler*>(ctx); }

int on_null(void* ctx) { return to_handler(ctx).handle_null_i(); }
int on_boolean(void* ctx, int v) { return to_handler(ctx).handle_boolean_i(v != 0); }
int on_number(void* ctx, const char* s, size_t n) { return to_handler(ctx).handle_number_i(s, n); }
int on_string(void* ctx, const unsigned char* s, size_t n)
{
  return to_handler(ctx).handle_string_i(reinterpret_cast<const char*>(s), n);
}
int on_start_map(void* ctx) { return to_handler(ctx).handle_start_map_i(); }
int on_map_key(void* ctx, const unsigned char* s, size_t n)
{
  return to_handler(ctx).handle_map_key_i(reinterpret_cast<const char*>(s), n);
}
int on_end_map(void* ctx) { return to_handler(ctx).handle_end_map_i(); }
int on_start_array(void* ctx) { return to_handler(ctx).handle_start_array_i(); }
int on_end_array(void* ctx) { return to_handler(ctx).handle_end_array_i(); }

// The two null slots are yajl's integer and double callbacks. Because the number slot is set, yajl
// passes every number to on_number as its source text, so this parse never calls handle_integer_i
// or handle_double_i.
const yajl_callbacks callbacks = {
  on_null, on_boolean, nullptr, nullptr, on_number, on_string,
  on_start_map, on_map_key, on_end_map, on_start_array, on_end_array,
};

struct Yajl_Free {
  void operator()(yajl_handle h) const { yajl_free(h); }
};

} // namespace

int yajl_parse_document(YAJL_Handler& handler, const char* text, size_t len, std::string* error)
{
  // Yajl_Free releases the parser on every return path.
  std::unique_ptr<yajl_handle_t, Yajl_Free> h(yajl_alloc(&callbacks, nullptr, &handler));
  if (!h) {
    if (error != nullptr)
      *error = "out of memory";
    return -1;
  }
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text);
  yajl_status st = yajl_parse(h.get(), bytes, len);
  if (st == yajl_status_ok)
    st = yajl_complete_parse(h.get());
  if (st == yajl_status_ok)
    return 0;
  if (error != nullptr) {
    if (st == yajl_status_client_canceled) {
      *error = "parse stopped by its handler";
    } else {
      // With 0, yajl gives the short form of the message, without an excerpt of the input.
      unsigned char* const msg = yajl_get_error(h.get(), 0, bytes, len);
      *error = msg != nullptr ? reinterpret_cast<const char*>(msg) : "malformed JSON";
      if (msg != nullptr)
        yajl_free_error(h.get(), msg);
      // Trailing newlines and spaces are stripped so the reason can sit inside a longer message.
      while (!error->empty() && (error->back() == '\n' || error->back() == ' '))
        error->pop_back();
    }
  }
  return -1;
}
