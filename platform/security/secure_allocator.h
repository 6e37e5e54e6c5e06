#pragma once
// An allocator that wipes memory before giving it back, for strings that hold passwords.
// Base is the allocator that does the work (the standard one unless a test checks the wiping).
#include "platform/security/secure_memset.h"

#include <cstddef>
#include <memory>

template <class T, class Base = std::allocator<T>>
class secure_allocator : public Base {
public:
  using value_type = T;
  using pointer = T*;
  using size_type = std::size_t;
  // Rebinding must keep the wiping (the standard allocator's own rebind would drop it).
  template <class U>
  struct rebind {
    using other = secure_allocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  secure_allocator() noexcept : Base() {}
  secure_allocator(const secure_allocator& o) noexcept : Base(o) {}
  template <class U, class B>
  secure_allocator(const secure_allocator<U, B>& o) noexcept : Base(static_cast<const B&>(o))
  {
  }
  secure_allocator& operator=(const secure_allocator&) = default;

  void deallocate(pointer p, size_type n)
  {
    secure_memset(p, 0, n * sizeof(T));
    Base::deallocate(p, n);
  }
};

template <class T, class B, class U, class C>
bool operator==(const secure_allocator<T, B>& a, const secure_allocator<U, C>& b)
{
  return static_cast<const B&>(a) == static_cast<const C&>(b);
}

template <class T, class B, class U, class C>
bool operator!=(const secure_allocator<T, B>& a, const secure_allocator<U, C>& b)
{
  return !(a == b);
}
