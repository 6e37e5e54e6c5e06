#pragma once
// A creator service object that makes parsers P (or any objects P derived from the base's
// object type), one per create().
#include <cerrno>
#include <new>

template <class Base, class P>
class Object_Creator_Impl_T : public Base {
public:
  using object_type = typename Base::object_type;

  object_type* create() override
  {
    P* const p = new (std::nothrow) P;
    if (p == nullptr)
      errno = ENOMEM;
    return p;
  }

  void destroy(object_type* object) override { delete object; }
};
