#include "host/core/stderr_relay.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

void close_fd(int& fd)
{
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

} // namespace

Stderr_Relay::~Stderr_Relay()
{
  stop();
}

int Stderr_Relay::start(int fd, Sink sink)
{
  if (thread_.joinable() || !sink)
    return -1;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return -1;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return -1;
  }
  saved_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // dup2 leaves the new `fd` inheritable, so children write into the pipe as well.
  if (saved_fd_ < 0 || ::dup2(pipe_fds[1], fd) < 0) {
    close_fd(saved_fd_);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    return -1;
  }
  ::close(pipe_fds[1]);
  fd_ = fd;
  read_fd_ = pipe_fds[0];
  sink_ = std::move(sink);
  thread_ = std::thread([this] { run_(); });
  return 0;
}

void Stderr_Relay::stop()
{
  if (!thread_.joinable())
    return;
  ::dup2(saved_fd_, fd_);  // this process's last handle of the pipe's writing end goes
  const char wake = 1;
  while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close_fd(read_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
  close_fd(saved_fd_);
  fd_ = -1;
}

void Stderr_Relay::run_()
{
  std::string pending;
  char buf[4096];
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Once asked to stop, take only what is in the pipe now: a child may still hold its end.
    const int n = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    if (fds[0].revents & POLLIN) {
      const ssize_t got = ::read(read_fd_, buf, sizeof buf);
      if (got > 0) {
        pending.append(buf, static_cast<std::size_t>(got));
        const std::size_t end = pending.rfind('\n');
        if (end != std::string::npos) {
          sink_(pending.substr(0, end + 1));
          pending.erase(0, end + 1);
        }
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      break;  // every writer is gone
    }
    if (stopping || (fds[0].revents & (POLLHUP | POLLERR)) != 0)
      break;
    if (fds[1].revents & POLLIN)
      stopping = true;
  }
  if (!pending.empty())
    sink_(pending + "\n");
}
