#pragma once
// A JSON pointer ("/memory/quantityMB", "/rows/0"; "~1" stands for '/' and "~0" for '~' inside a
// token), resolved in an object or a value. The empty path names the document itself.
#include "platform/json/json_spirit_value.h"

#include <string>

namespace json_spirit {

class JSON_Pointer {
public:
  // No path: nothing resolves until path() gives one.
  JSON_Pointer();
  // copy: keep a copy of the text (else the caller keeps it alive while the path is in use).
  // log: log a debug line for each path that does not resolve.
  JSON_Pointer(const char* path, bool copy, bool log = false);
  ~JSON_Pointer();
  // The path may point into this object's own buffer, so a copy would dangle.
  JSON_Pointer(const JSON_Pointer&) = delete;
  JSON_Pointer& operator=(const JSON_Pointer&) = delete;

  void path(const char* text, bool copy);
  const char* path() const { return path_; }

  // The value the path names, or null (no path, bad syntax, missing member or index).
  const Value* resolve(const Value& doc) const;
  const Value* resolve(const Object& doc) const;

  // true and out set when the path resolves to a fitting kind (an integer that fits out);
  // otherwise false and out unchanged.
  template <class Doc> bool get(const Doc& doc, int& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, unsigned int& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, long long& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, unsigned long long& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, bool& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, String_type& out) const { return get_i(resolve(doc), out); }
  // Pointer outputs are always stored: the address, or null when unresolved or of another kind.
  template <class Doc> bool get(const Doc& doc, const Array*& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, const Object*& out) const { return get_i(resolve(doc), out); }
  template <class Doc> bool get(const Doc& doc, const Value*& out) const { return (out = resolve(doc)) != nullptr; }

private:
  const Value* walk_(const Value* root, const Object* root_obj) const;
  bool get_i(const Value* v, int& out) const;
  bool get_i(const Value* v, unsigned int& out) const;
  bool get_i(const Value* v, long long& out) const;
  bool get_i(const Value* v, unsigned long long& out) const;
  bool get_i(const Value* v, bool& out) const;
  bool get_i(const Value* v, String_type& out) const;
  bool get_i(const Value* v, const Array*& out) const;
  bool get_i(const Value* v, const Object*& out) const;

  const char* path_;      // the path in use, not owned (may point into path_buf_)
  const bool log_;
  String_type path_buf_;  // the copy of a path given with copy set
};

} // namespace json_spirit
