/*
 * Builds a Value from yajl's callbacks, each forwarded through its context pointer to a
 * JSON_Parser event method. Scalars are placed by add_; open_ stores a new object or array in its
 * parent and pushes a Level pointing at it, and close_ pops it again. The stack's top is always
 * the container receiving values, an object holding the key from the latest map_key. parse() runs
 * yajl over the whole text and, on any yajl or event error, sets error() with a byte offset and
 * drops the partial value.
 */
#include "platform/json/json_parser.h"

#include <yajl/yajl_parse.h>

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <memory>
#include <utility>

namespace json_spirit {

namespace {

// key() returns a reference, so its empty answer must be a string that outlives the call.
const String_type no_key;

// Any '.', 'e' or 'E' makes the number a real, so "1.0" and "1e3" never become integers.
bool is_real_text(const char* text, std::size_t len)
{
  for (std::size_t i = 0; i < len; ++i)
    if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
      return true;
  return false;
}

// Integers stay exact in 64 bits, signed or unsigned; larger ones and fractions become reals.
bool number_value(const char* text, std::size_t len, Value& out)
{
  const char* const end = text + len;
  if (!is_real_text(text, len)) {
    // "-5" reads as int64, "18446744073709551615" as uint64; "18446744073709551616" overflows
    // uint64 and falls through to the real path as 1.8446744073709552e19.
    if (len > 0 && text[0] == '-') {
      std::int64_t i = 0;
      const auto r = std::from_chars(text, end, i);
      if (r.ec == std::errc() && r.ptr == end) {
        out = Value(static_cast<long long>(i));
        return true;
      }
    } else {
      std::uint64_t u = 0;
      const auto r = std::from_chars(text, end, u);
      if (r.ec == std::errc() && r.ptr == end) {
        out = Value(static_cast<unsigned long long>(u));
        return true;
      }
    }
  }
  double d = 0;
  const auto r = std::from_chars(text, end, d);
  // The whole text must be consumed; out of range is let through to the step below.
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d at 0 out of range. A number too small for a double reads as the
    // zero (or subnormal) strtod gives; one too large has no value that stands for it and is
    // refused, never read as 0.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // The C locale keeps the decimal point a '.' whatever the process locale; it is made once, and
    // if it could not be made such numbers are refused.
    if (c_locale == locale_t(0))
      return false;
    const std::string copy(text, len);
    d = strtod_l(copy.c_str(), nullptr, c_locale);
    if (std::isinf(d))
      return false;
  }
  out = Value(d);
  return true;
}

JSON_Parser& self(void* ctx) { return *static_cast<JSON_Parser*>(ctx); }

int on_null(void* ctx) { return self(ctx).null(); }
int on_boolean(void* ctx, int v) { return self(ctx).boolean(v != 0); }
int on_number(void* ctx, const char* s, size_t n) { return self(ctx).number(s, n); }
int on_string(void* ctx, const unsigned char* s, size_t n)
{
  return self(ctx).string(reinterpret_cast<const char*>(s), n);
}
int on_start_map(void* ctx) { return self(ctx).start_map(); }
int on_map_key(void* ctx, const unsigned char* s, size_t n)
{
  return self(ctx).map_key(reinterpret_cast<const char*>(s), n);
}
int on_end_map(void* ctx) { return self(ctx).end_map(); }
int on_start_array(void* ctx) { return self(ctx).start_array(); }
int on_end_array(void* ctx) { return self(ctx).end_array(); }

// The two null slots are yajl's integer and double callbacks; with on_number set, yajl hands every
// number over as text instead.
const yajl_callbacks callbacks = {on_null,      on_boolean, nullptr,    nullptr,
                                  on_number,    on_string,  on_start_map, on_map_key,
                                  on_end_map,   on_start_array, on_end_array};

struct Yajl_Free {
  void operator()(yajl_handle h) const { yajl_free(h); }
};

} // namespace

// Walks from the innermost level outwards, so inside an array nested in an object the answer is
// that object's pending key.
const String_type& JSON_Parser::key() const
{
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    if (it->container->type() == obj_type)
      return it->key;
  return no_key;
}

bool JSON_Parser::add_(Value&& v)
{
  if (stack_.empty()) {
    if (done_) {
      error_ = "more than one top-level value";
      return false;
    }
    result_ = std::move(v);
    done_ = true;
    return true;
  }
  Level& top = stack_.back();
  if (top.container->type() == array_type) {
    top.container->get_array().push_back(std::move(v));
  } else {
    // A repeated key keeps its last value, as most readers of JSON do.
    top.container->get_obj()[top.key] = std::move(v);
  }
  return true;
}

bool JSON_Parser::open_(Value&& container)
{
  // With max_levels 512, the 513th nested opener fails.
  if (levels() >= max_levels) {
    error_ = "JSON nesting deeper than " + std::to_string(max_levels) + " levels";
    return false;
  }
  Value* where = nullptr;
  if (stack_.empty()) {
    if (done_) {
      error_ = "more than one top-level value";
      return false;
    }
    result_ = std::move(container);
    where = &result_;
  } else {
    Level& top = stack_.back();
    if (top.container->type() == array_type) {
      Array& arr = top.container->get_array();
      arr.push_back(std::move(container));
      where = &arr.back();
    } else {
      Value& slot = top.container->get_obj()[top.key];
      slot = std::move(container);
      where = &slot;
    }
  }
  // The Level points at the container where it now lies in its parent; that stays valid because
  // the parent receives nothing more until this level is closed.
  stack_.push_back(Level{where, String_type()});
  return true;
}

bool JSON_Parser::close_(Value_type kind)
{
  // Also catches a close of the wrong kind, e.g. end_array while an object is open, which direct
  // callers of the events could send.
  if (stack_.empty() || stack_.back().container->type() != kind) {
    error_ = std::string("unexpected end of ") + value_type_name(kind);
    return false;
  }
  stack_.pop_back();
  if (stack_.empty())
    done_ = true;
  return true;
}

bool JSON_Parser::null() { return add_(Value()); }

bool JSON_Parser::boolean(bool v) { return add_(Value(v)); }

bool JSON_Parser::number(const char* text, std::size_t len)
{
  Value v;
  if (!number_value(text, len, v)) {
    error_ = "invalid number " + std::string(text, len);
    return false;
  }
  return add_(std::move(v));
}

bool JSON_Parser::string(const char* text, std::size_t len)
{
  return add_(Value(String_type(text, len)));
}

bool JSON_Parser::start_map() { return open_(Value(Object())); }

bool JSON_Parser::map_key(const char* text, std::size_t len)
{
  if (stack_.empty() || stack_.back().container->type() != obj_type) {
    error_ = "key outside an object";
    return false;
  }
  // The key waits on the top Level for the next value or container; a second key before one
  // overwrites it.
  stack_.back().key.assign(text, len);
  return true;
}

bool JSON_Parser::end_map() { return close_(obj_type); }

bool JSON_Parser::start_array() { return open_(Value(Array())); }

bool JSON_Parser::end_array() { return close_(array_type); }

void JSON_Parser::reset()
{
  result_ = Value();
  stack_.clear();
  done_ = false;
  error_.clear();
}

bool JSON_Parser::parse(const char* text, std::size_t len)
{
  reset();
  std::unique_ptr<yajl_handle_t, Yajl_Free> h(yajl_alloc(&callbacks, nullptr, this));
  if (!h) {
    error_ = "out of memory";
    return false;
  }
  yajl_status st = yajl_parse(h.get(), reinterpret_cast<const unsigned char*>(text), len);
  std::size_t at = yajl_get_bytes_consumed(h.get());
  // yajl_parse may succeed without reaching the end of a value (a trailing number, an unclosed
  // container); yajl_complete_parse reports those, at the end of the text.
  if (st == yajl_status_ok) {
    st = yajl_complete_parse(h.get());
    at = len;
  }
  if (st != yajl_status_ok) {
    // A cancel with error_ set is an event method refusing the text, and its reason is kept;
    // otherwise yajl's message is used with trailing newlines and blanks cut.
    if (st != yajl_status_client_canceled || error_.empty()) {
      unsigned char* const msg =
          yajl_get_error(h.get(), 0, reinterpret_cast<const unsigned char*>(text), len);
      error_ = msg != nullptr ? reinterpret_cast<const char*>(msg) : "parse error";
      if (msg != nullptr)
        yajl_free_error(h.get(), msg);
      while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' '))
        error_.pop_back();
    }
    error_ += " (at byte " + std::to_string(at) + ")";
    result_ = Value();
    stack_.clear();
    return false;
  }
  // Reaching here without a finished value, or with containers still open, is reported rather than
  // returning a partial result.
  if (!done_ || !stack_.empty()) {
    error_ = "incomplete JSON text";
    result_ = Value();
    stack_.clear();
    return false;
  }
  return true;
}

bool read(const std::string& text, Value& out, std::string* error)
{
  JSON_Parser p;
  if (!p.parse(text)) {
    if (error != nullptr)
      *error = p.error();
    return false;
  }
  out = std::move(p.result());
  return true;
}

} // namespace json_spirit
