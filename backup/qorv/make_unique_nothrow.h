#pragma once
// Like std::make_unique, but out of memory gives a null pointer instead of an exception (and
// the constructor is not called). A constructor's own exception still passes on, with the
// memory released.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class T, class... Args>
std::enable_if_t<!std::is_array<T>::value, std::unique_ptr<T>> make_unique_nothrow(Args&&... args)
{
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}
