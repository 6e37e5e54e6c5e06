#pragma once
// Holds SIGPIPE back from the calling thread while it writes to a socket, so that a peer that
// went away fails the write with EPIPE instead of ending the process; a SIGPIPE raised in that
// time is taken back before the mask is restored. The process's own signal handling is left
// alone.
#include <signal.h>

namespace fusioncompute {

class Sigpipe_Guard {
public:
  Sigpipe_Guard();
  ~Sigpipe_Guard();
  Sigpipe_Guard(const Sigpipe_Guard&) = delete;
  Sigpipe_Guard& operator=(const Sigpipe_Guard&) = delete;

private:
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool was_blocked_ = false;
};

} // namespace fusioncompute
