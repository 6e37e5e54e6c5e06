#pragma once
// Intrusive reference count for objects shared through ACE_Intrusive_Auto_Ptr, which calls the
// two static functions. T derives from ACE_Intrusive_Refcountable_T<T, LOCK> and has a virtual
// destructor. The release whose own decrement reaches zero deletes the object, so however many
// threads release at once, exactly one of them deletes it.
#include <ace/Atomic_Op.h>

template <class T, class LOCK>
class ACE_Intrusive_Refcountable_T {
public:
  static void intrusive_add_ref(T* p)
  {
    if (p != nullptr)
      ++base_i(p)->refcount_;
  }

  static void intrusive_remove_ref(T* p)
  {
    if (p == nullptr)
      return;
    long const left = --base_i(p)->refcount_;
    if (left == 0)
      delete p;
    else if (left < 0)
      ++base_i(p)->refcount_;  // released more often than taken: stay at 0, delete nothing
  }

  long refcount() const { return refcount_.value(); }

protected:
  ACE_Intrusive_Refcountable_T() : refcount_(0L) {}
  // A copy is a new object: nobody holds it yet.
  ACE_Intrusive_Refcountable_T(const ACE_Intrusive_Refcountable_T&) : refcount_(0L) {}
  ACE_Intrusive_Refcountable_T& operator=(const ACE_Intrusive_Refcountable_T&) { return *this; }
  virtual ~ACE_Intrusive_Refcountable_T() = default;

private:
  static ACE_Intrusive_Refcountable_T* base_i(T* p) { return p; }

  ACE_Atomic_Op<LOCK, long> refcount_;
};
