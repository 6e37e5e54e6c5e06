/*
 * Resolves a slash-separated path one token at a time: each token is unescaped and looked up as a
 * member key in an object or as a decimal index in an array, and any miss ends the walk with null.
 * The path text is either borrowed or copied into path_buf_. The get_i overloads check the kind of
 * the resolved value and store it only on a match.
 */
#include "platform/json/json_pointer.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace json_spirit {

namespace {

// Decodes one reference token ("~1" -> '/', "~0" -> '~'); false on any other '~' sequence.
bool decode_token(const char* beg, const char* end, String_type& out)
{
  out.clear();
  for (const char* p = beg; p != end; ++p) {
    if (*p != '~') {
      out += *p;
      continue;
    }
    // A '~' at the end of a token or before any other character, as in "x~" or "~2", makes the
    // whole pointer unresolvable.
    if (p + 1 == end || (p[1] != '0' && p[1] != '1'))
      return false;
    out += p[1] == '0' ? '~' : '/';
    ++p;
  }
  return true;
}

// An array index: "0" or digits without a leading zero, within the array's size type.
bool parse_index(const String_type& t, std::size_t& out)
{
  // "0" and "7" pass; "07", "" and "-1" fail, the last at the digit check.
  if (t.empty() || (t.size() > 1 && t[0] == '0'))
    return false;
  std::size_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9')
      return false;
    const std::size_t d = static_cast<std::size_t>(c - '0');
    // Refuses before the value could wrap: with d = 5, v may be at most (max - 5) / 10.
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10)
      return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

} // namespace

JSON_Pointer::JSON_Pointer() : path_(nullptr), log_(false) {}

JSON_Pointer::JSON_Pointer(const char* path, bool copy, bool log) : path_(nullptr), log_(log)
{
  this->path(path, copy);
}

JSON_Pointer::~JSON_Pointer() = default;

void JSON_Pointer::path(const char* text, bool copy)
{
  // With copy the text lives in path_buf_; otherwise path_ borrows the caller's text and any old
  // copy is dropped. A null text leaves no path.
  if (text != nullptr && copy) {
    path_buf_ = text;
    path_ = path_buf_.c_str();
  } else {
    path_buf_.clear();
    path_ = text;
  }
}

const Value* JSON_Pointer::resolve(const Value& doc) const { return walk_(&doc, nullptr); }

const Value* JSON_Pointer::resolve(const Object& doc) const { return walk_(nullptr, &doc); }

const Value* JSON_Pointer::walk_(const Value* root, const Object* root_obj) const
{
  const Value* found = nullptr;
  // A path must be empty or begin with '/'; "a/b" resolves to nothing.
  if (path_ != nullptr && (*path_ == '\0' || *path_ == '/')) {
    const Value* cur = root;
    const Object* cur_obj = root_obj;  // set only while standing on the top-level object
    bool ok = true;
    String_type token;
    const char* p = path_;
    while (ok && *p == '/') {
      const char* const beg = p + 1;
      // A token runs to the next '/' or the end, so "/a//b" has an empty middle token, looked up
      // as the key "".
      const char* end = std::strchr(beg, '/');
      if (end == nullptr)
        end = beg + std::strlen(beg);
      p = end;
      if (!decode_token(beg, end, token)) {
        ok = false;
        break;
      }
      // On an Object root cur is still null and cur_obj stands in for it, for the first token
      // only.
      const Object* obj = cur_obj;
      if (obj == nullptr && cur->type() == obj_type)
        obj = &cur->get_obj();
      cur_obj = nullptr;
      if (obj != nullptr) {
        const auto it = obj->find(token);
        ok = it != obj->end();
        if (ok)
          cur = &it->second;
      } else if (cur->type() == array_type) {
        std::size_t i = 0;
        // An index equal to the size misses: "/rows/2" in a two-element array gives null.
        ok = parse_index(token, i) && i < cur->get_array().size();
        if (ok)
          cur = &cur->get_array()[i];
      } else {
        ok = false;
      }
    }
    // The empty path names a top-level value; a top-level object has no value to point at.
    if (ok && cur_obj == nullptr)
      found = cur;
  }
  if (found == nullptr && log_)
    ACE_DEBUG((LM_DEBUG, "JSON pointer \"%s\" does not resolve\n", path_ != nullptr ? path_ : ""));
  return found;
}

bool JSON_Pointer::get_i(const Value* v, int& out) const { return integer_fits(v, out); }
bool JSON_Pointer::get_i(const Value* v, unsigned int& out) const { return integer_fits(v, out); }
bool JSON_Pointer::get_i(const Value* v, long long& out) const { return integer_fits(v, out); }
bool JSON_Pointer::get_i(const Value* v, unsigned long long& out) const
{
  return integer_fits(v, out);
}

bool JSON_Pointer::get_i(const Value* v, bool& out) const
{
  if (v == nullptr || v->type() != bool_type)
    return false;
  out = v->get_bool();
  return true;
}

bool JSON_Pointer::get_i(const Value* v, String_type& out) const
{
  if (v == nullptr || (v->type() != str_type && v->type() != secure_str_type))
    return false;
  out = v->get_str();
  return true;
}

bool JSON_Pointer::get_i(const Value* v, const Array*& out) const
{
  out = v != nullptr && v->type() == array_type ? &v->get_array() : nullptr;
  return out != nullptr;
}

bool JSON_Pointer::get_i(const Value* v, const Object*& out) const
{
  out = v != nullptr && v->type() == obj_type ? &v->get_obj() : nullptr;
  return out != nullptr;
}

} // namespace json_spirit
