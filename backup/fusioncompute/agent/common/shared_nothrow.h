#pragma once
// A default-made record behind a shared pointer, or an empty pointer when memory runs out (the
// record and the pointer's control block alike); loaders then report ENOMEM.
#include "backup/qorv/make_unique_nothrow.h"

#include <memory>
#include <new>

namespace fusioncompute {

template <class T>
std::shared_ptr<T> make_shared_nothrow()
{
  std::unique_ptr<T> p = make_unique_nothrow<T>();
  if (!p)
    return std::shared_ptr<T>();
  try {
    return std::shared_ptr<T>(std::move(p));
  } catch (const std::bad_alloc&) {
    return std::shared_ptr<T>();
  }
}

} // namespace fusioncompute
