#pragma once
// A text argument that accepts a std::string or a C string without copying. It points into the
// text it was made from, which must outlive it; never null (a null C string reads as "").
#include <string>

template <class C>
class Basic_String_Arg {
public:
  Basic_String_Arg(const std::basic_string<C>& s) : data_(s.c_str()) {}
  Basic_String_Arg(const C* s) : data_(s != nullptr ? s : empty_i()) {}

  const C* c_str() const { return data_; }
  bool empty() const { return *data_ == C(); }

private:
  static const C* empty_i()
  {
    static const C nothing[1] = {C()};
    return nothing;
  }

  const C* data_;
};

using String_Arg = Basic_String_Arg<char>;
