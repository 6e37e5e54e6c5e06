/*
 * Blocks SIGPIPE for the calling thread on construction. On destruction it takes back any SIGPIPE
 * that became pending meanwhile and restores the earlier mask.
 */
#include "backup/fusioncompute/agent/transfer/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace fusioncompute {
namespace {

sigset_t sigpipe_set()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

} // namespace

Sigpipe_Guard::Sigpipe_Guard()
{
  sigset_t const set = sigpipe_set();
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0)
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  was_blocked_ = sigismember(&old_mask_, SIGPIPE) == 1;
}

Sigpipe_Guard::~Sigpipe_Guard()
{
  int const saved = errno;
  // A SIGPIPE pending before the guard is left alone. Otherwise sigtimedwait with a zero wait
  // takes each pending one and returns at once when none is left.
  if (!was_pending_) {
    sigset_t const set = sigpipe_set();
    timespec const zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
  }
  if (!was_blocked_)
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved;
}

} // namespace fusioncompute
