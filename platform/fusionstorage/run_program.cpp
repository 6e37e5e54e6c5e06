/*
 * Runs a program by absolute path with posix_spawn, with stdin from /dev/null and stdout and
 * stderr sent into two pipes. It gathers both outputs with poll until they close or the deadline
 * passes, then reaps the child. Pipe and Fd close their descriptors on every return path. A spawn
 * failure sets error and leaves started false. A time-out kills the child with SIGKILL and sets
 * timed_out.
 */
#include "platform/fusionstorage/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace fusionstorage {
namespace {

class Fd {
public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Lets pipe2 store its descriptors straight into the wrapper, so they are closed on any later
  // return.
  int* addr() { return &fd_; }
  void reset()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// Pipe ends: [0] read, [1] write; both close-on-exec (the child gets dup2'd copies).
struct Pipe {
  Fd r, w;
  bool open()
  {
    int p[2];
    // Close-on-exec keeps these ends out of the child and other spawned programs. The copies that
    // dup2 places on 1 and 2 do not carry the flag.
    if (pipe2(p, O_CLOEXEC) != 0)
      return false;
    *r.addr() = p[0];
    *w.addr() = p[1];
    return true;
  }
};

} // namespace

Program_Result run_program(const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout)
{
  Program_Result res;
  // posix_spawn does not search PATH, and a relative path would depend on the working directory.
  if (path.empty() || path[0] != '/') {
    res.error = "the program path '" + path + "' is not absolute";
    return res;
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    res.error = std::string("cannot make pipes: ") + std::strerror(errno);
    return res;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and default dispositions, whatever this thread has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed at once; otherwise reads would never see end of file after
  // the child exits.
  out.w.reset();
  err.w.reset();
  if (rc != 0) {
    res.error = "cannot run '" + path + "': " + std::strerror(rc);
    return res;
  }
  res.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{out.r.get(), POLLIN, 0}, {err.r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    // Each wait lasts at most one second, so the deadline is checked again at least that often.
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // On EINTR n is negative, so the loop below is skipped and poll is called again.
    if (n < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Past max_program_output the data is still read but dropped, so the child does not block
        // on a full pipe.
        const std::size_t room = max_program_output - std::min(max_program_output, sinks[i]->size());
        sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        // A negative fd makes poll ignore that slot from then on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (res.timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  // The outputs are closed: the program has ended or is about to. A program that closed its
  // outputs but keeps running is waited for until the deadline, then killed.
  for (;;) {
    // After a kill the wait blocks; otherwise it checks every 5 ms until the deadline.
    const pid_t w = waitpid(pid, &status, res.timed_out ? 0 : WNOHANG);
    if (w == pid)
      break;
    if (w < 0 && errno != EINTR) {
      res.error = std::string("cannot wait for the program: ") + std::strerror(errno);
      return res;
    }
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        res.timed_out = true;
        kill(pid, SIGKILL);
      } else {
        usleep(5000);
      }
    }
  }
  // exit_code is set only for a normal exit; a child ended by a signal leaves it as it was.
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  return res;
}

} // namespace fusionstorage
