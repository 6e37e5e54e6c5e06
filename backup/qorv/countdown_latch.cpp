/*
 * Counts down atomically, so workers need no lock; the destructor runs the callback for unfinished
 * work, or checks that the count reached zero.
 */
#include "backup/qorv/countdown_latch.h"

#include "backup/qorv/check_macros.h"

#include <utility>

Countdown_Latch::Countdown_Latch(int64_t count, Callback callback, bool invoke_on_destruction)
    : invoke_on_destruction_(invoke_on_destruction), count_(count), callback_(std::move(callback))
{
}

Countdown_Latch::~Countdown_Latch()
{
  if (invoke_on_destruction_ && count_ > 0) {
    if (callback_)
      callback_();
    // Returning skips the check below, which would otherwise log the positive count.
    return;
  }
  QORV_CHECK_CMP(count_, !=, 0);
}

bool Countdown_Latch::countdown()
{
  // The value before this thread's own decrement decides: only one thread sees 1.
  if (count_.fetch_sub(1) != 1)
    return true;
  return callback_ ? callback_() : true;
}
