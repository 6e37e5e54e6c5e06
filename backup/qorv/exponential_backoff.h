#pragma once
// The pauses of an exponential back-off as a range for a retry loop:
//
//   for (unsigned int pause : exponential_backoff(slot, max_retries, capped, false)) {
//     if (try_once()) return true;
//     qorv::sleep_seconds(pause);
//   }
//
// The range has max_retries elements, so the loop makes at most max_retries attempts.
#include "platform/runtime/exponential_backoff_iterator.h"

#include <boost/range/iterator_range.hpp>

inline boost::iterator_range<Exponential_Backoff_Iterator> exponential_backoff(
    Exponential_Backoff_Iterator i)
{
  return boost::make_iterator_range(i, Exponential_Backoff_Iterator());
}

inline boost::iterator_range<Exponential_Backoff_Iterator> exponential_backoff(
    unsigned int slot_time, unsigned int max_retries, unsigned int capped, bool jitter)
{
  return exponential_backoff(Exponential_Backoff_Iterator(slot_time, max_retries, capped, jitter));
}
