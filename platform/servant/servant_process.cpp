/*
 * Runs one servant process for one JSON-RPC request and turns what happens into one answer. run
 * resolves the program, frames the request, and makes a socket pair for the channel and a pipe for
 * the log. spawn_servant starts the child with the channel on descriptor 3 and the log pipe on its
 * standard output and error. One poll loop then sends the frame, feeds the reply to the frame
 * decoder and hands log lines to Log_Lines. The same loop reaps the child and escalates from
 * SIGTERM to SIGKILL when the job must end or the child lingers after answering. The result is the
 * servant's answer, or an internal-error answer carrying the servant's name, pid and exit status
 * or signal.
 */
#include "platform/servant/servant_process.h"

#include "platform/host/host_settings.h"
#include "platform/jsonrpc/json_rpc_frame.h"
#include "platform/servant/process_env.h"
#include "platform/servant/servant_log.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors of the agent's side are kept above the standard ones and the channel's number,
// so that the child's dup2 calls never overwrite one another.
constexpr int LOW_FD_LIMIT = 10;
// A line longer than this is handed on in pieces.
constexpr std::size_t MAX_LOG_LINE = 16 * 1024;

// Owns one descriptor; reset and destruction close it, so every early return of run closes what it
// opened.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// Moves a fresh close-on-exec descriptor above LOW_FD_LIMIT; false with errno set.
bool raise_fd(Fd& fd)
{
  if (fd.get() >= LOW_FD_LIMIT)
    return true;
  // Without this, the channel could sit on descriptor 1 or 2, and the child's dup2 of the log pipe
  // onto 1 and 2 would replace it before it reaches 3. F_DUPFD_CLOEXEC takes the lowest free
  // number from 10 up and keeps close-on-exec; reset then closes the low descriptor.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, LOW_FD_LIMIT);
  if (moved < 0)
    return false;
  fd.reset(moved);
  return true;
}

// Only the agent's ends are made non-blocking, so a read or send after poll never stalls the loop;
// the child's ends stay as they are.
bool set_nonblocking(int fd)
{
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Always JSON_RPC_E_INTERNAL_ERROR with the request's id, so the caller matches it like a
// servant's own answer.
JSON_RPC_Object error_answer(const JSON_RPC_Object& request, const std::string& message,
                             json_spirit::Object data)
{
  JSON_RPC_Object e;
  e.type = JSON_RPC_Object::TYPE_RESPONSE_ERROR;
  e.id = request.id;
  e.errnum = JSON_RPC_E_INTERNAL_ERROR;
  e.errmsg = message;
  e.data = std::move(data);
  return e;
}

// Hands the servant's log lines on as they complete.
class Log_Lines {
public:
  Log_Lines(const Servant& servant, pid_t pid) : servant_(servant), pid_(pid) {}

  // Emits each complete line and keeps the unfinished tail. A tail without '\n' that grows beyond
  // MAX_LOG_LINE goes out in pieces. Example: 40000 bytes with no newline emit two pieces of 16384
  // bytes and keep 7232.
  void add(const char* data, std::size_t len)
  {
    pending_.append(data, len);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      emit_i(pending_.substr(start, nl - start));
    pending_.erase(0, start);
    while (pending_.size() > MAX_LOG_LINE) {
      emit_i(pending_.substr(0, MAX_LOG_LINE));
      pending_.erase(0, MAX_LOG_LINE);
    }
  }
  // Called once the loop ends, for a last line the servant left without '\n'.
  void flush()
  {
    if (!pending_.empty())
      emit_i(pending_);
    pending_.clear();
  }

private:
  void emit_i(const std::string& line)
  {
    ACE_Log_Priority priority = LM_INFO;
    std::string text;
    decode_servant_log_line(line, priority, text);
    const std::shared_ptr<ACE_Log_Msg_Callback> cb = servant_.log_msg_callback();
    if (cb) {
      // The record carries the servant's pid, not the agent's.
      ACE_Log_Record record(priority, ACE_OS::gettimeofday(), static_cast<long>(pid_));
      record.msg_data(text.c_str());
      cb->log(record);
    } else {
      ACE_DEBUG((priority, "Servant %s[%d]: %s\n", servant_.name().c_str(), static_cast<int>(pid_),
                 text.c_str()));
    }
  }

  const Servant& servant_;
  pid_t pid_;
  std::string pending_;
};

// The pointers point into `strings`, which must stay alive and unchanged until posix_spawn has
// used them. The final null ends the vector as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings)
    out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Starts the process; its pid, or -1 with the reason.
pid_t spawn_servant(Servant& servant, const std::string& path, int channel_fd, int log_fd,
                    std::string& error)
{
  std::vector<std::string> args = {path,     "--svc-conf",   servant.configuration(),
                                   "--name", servant.name(), "--channel-fd",
                                   std::to_string(Servant::CHANNEL_FD), "--parent",
                                   std::to_string(::getpid())};
  args.insert(args.end(), servant.args().begin(), servant.args().end());

  ACE_Process_Options& options = servant.get_process_options();
  std::vector<std::string> env = process_options_environment(options);
  // A servant reads the same host settings as the agent, also when the agent was given its
  // settings file on the command line. The options are left as they are: a Servant may run
  // more than once.
  const std::string settings_file = Host_Settings::instance().get().settings_file;
  std::string set_by_options;
  // This applies only when the options do not set FC_HOST_SETTINGS themselves. Any inherited entry
  // is then removed, so the child sees exactly one.
  if (!settings_file.empty() && !process_options_getenv(options, "FC_HOST_SETTINGS", set_by_options)) {
    const std::string prefix = "FC_HOST_SETTINGS=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&prefix](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    env.push_back(prefix + settings_file);
  }
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    error = std::strerror(rc);
    return -1;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = 0;
  // Own process group: the whole servant, helpers included, can be ended at once. Default
  // signal handling: the agent may ignore SIGPIPE or block signals in its threads.
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child's group id its own pid, which kill(-pid, ...) in run relies
  // on.
  if (rc == 0)
    rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0)
    rc = posix_spawnattr_setsigdefault(&attr, &all);
  // The actions run in order in the child. The agent's descriptors here are all 10 or above, so no
  // dup2 target is the source of a later one. dup2 also clears close-on-exec on the copies, so
  // they survive the exec while the originals do not.
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  if (rc == 0)
    rc = posix_spawn_file_actions_adddup2(&actions, channel_fd, Servant::CHANNEL_FD);
  // Nothing else of the agent reaches the servant, whether or not it was opened close-on-exec.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, Servant::CHANNEL_FD + 1);
  if (rc == 0 && !servant.working_directory().empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, servant.working_directory().c_str());
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  // Both are destroyed, on success and on failure, once posix_spawn has returned.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  return pid;
}

// Returns -1 when the system lacks pidfd_open or the call fails; run then checks waitpid more
// often.
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
  // Readable once the process has exited; close-on-exec from the start.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0)
    return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

} // namespace

JSON_RPC_Object Servant_Process::run(Servant& servant, const JSON_RPC_Object& request,
                                     const Must_End& must_end, const Limits& limits)
{
  const std::string& name = servant.name();
  json_spirit::Object data;
  data["servant"] = name;

  // The program is resolved first, so an unknown program costs no descriptors and no process.
  const std::string path = servant.resolve_program();
  if (path.empty())
    return error_answer(request, "The servant program '" + servant.program() + "' was not found.",
                        data);

  std::string frame;
  if (!encode_json_rpc_frame(request, frame))
    return error_answer(request, "The request is too large for a servant.", data);
  // The frame may hold the request's secrets; this guard wipes it on every return path below.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_string(s); }
  } wipe_frame{frame};

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return error_answer(request, std::string("Failed to make the servant's channel: ") +
                                     std::strerror(errno), data);
  Fd mine(sv[0]);
  Fd theirs(sv[1]);
  int pv[2];
  if (::pipe2(pv, O_CLOEXEC) != 0)
    return error_answer(request, std::string("Failed to make the servant's log pipe: ") +
                                     std::strerror(errno), data);
  Fd log_read(pv[0]);
  Fd log_write(pv[1]);
  if (!raise_fd(mine) || !raise_fd(theirs) || !raise_fd(log_read) || !raise_fd(log_write) ||
      !set_nonblocking(mine.get()) || !set_nonblocking(log_read.get()))
    return error_answer(request, std::string("Failed to prepare the servant's descriptors: ") +
                                     std::strerror(errno), data);

  std::string error;
  const pid_t pid = spawn_servant(servant, path, theirs.get(), log_write.get(), error);
  // The agent's copies of the child's ends must close. Otherwise the channel and the log pipe
  // would never report end-of-file when the servant exits.
  theirs.reset();
  log_write.reset();
  if (pid < 0) {
    ACE_ERROR((LM_ERROR, "Failed to start servant %s (%s): %s.\n", name.c_str(), path.c_str(),
               error.c_str()));
    return error_answer(request, "Failed to start the servant: " + error + ".", data);
  }
  ACE_DEBUG((LM_DEBUG, "Started servant %s as process %d.\n", name.c_str(), static_cast<int>(pid)));
  data["pid"] = static_cast<int>(pid);
  // Opened after the spawn. If opening fails, the loop still learns of the exit through waitpid.
  Fd pidfd(open_pidfd(pid));

  Log_Lines log(servant, pid);
  // The decoder refuses a frame larger than limits.frame_limit.
  JSON_RPC_Frame_Decoder decoder(limits.frame_limit);
  std::size_t sent = 0;
  bool sock_open = true;
  bool answered = false;
  JSON_RPC_Object answer;
  std::string garbage;  // why the servant's bytes were no answer
  std::string send_error;
  bool log_open = true;
  bool reaped = false;
  int status = 0;
  bool status_known = false;
  bool ended_by_agent = false;
  bool channel_done = false;  // answered, or the servant's end of the channel is closed
  Clock::time_point channel_done_at;
  Clock::time_point term_at;
  Clock::time_point reaped_at;
  bool term_sent = false;
  bool kill_sent = false;
  char buf[64 * 1024];

  // Each pass reaps the child if possible, decides whether to stop or escalate, and polls. It then
  // sends, reads the answer and reads the log, in that order.
  for (;;) {
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      // ECHILD also counts as reaped, with the status unknown, so the loop never waits for a child
      // it can no longer see.
      if (w == pid || (w < 0 && errno == ECHILD)) {
        reaped = true;
        reaped_at = Clock::now();
        pidfd.reset();
        // Whatever the servant left behind in its group goes with it.
        ::kill(-pid, SIGKILL);
        status_known = w == pid;
      }
    }
    const Clock::time_point now = Clock::now();
    if (reaped) {
      // The loop ends when the channel and the log pipe are both done, or once limits.log_drain
      // has passed since the reap. Anything that still holds the pipe's write end therefore cannot
      // keep the loop waiting.
      if ((!sock_open || answered) && !log_open)
        break;
      if (now - reaped_at >= limits.log_drain)
        break;
    } else {
      // overdue means the servant has answered or closed its channel but is still running
      // limits.exit_after_answer later.
      const bool overdue = channel_done && now - channel_done_at >= limits.exit_after_answer;
      if (!term_sent && (overdue || (must_end && must_end()))) {
        // ended_by_agent is set only when no answer has come yet; an answer read later is still
        // returned. The signal goes to the group and to the process itself, which it reaches even
        // if the process has left the group.
        ended_by_agent = !answered;
        ACE_ERROR((LM_WARNING, "Ending servant %s (process %d).\n", name.c_str(),
                   static_cast<int>(pid)));
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        term_sent = true;
        term_at = now;
      } else if (term_sent && !kill_sent && now - term_at >= limits.term_to_kill) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        kill_sent = true;
      }
    }

    pollfd fds[3];
    nfds_t n = 0;
    int sock_i = -1, log_i = -1;
    // The channel is polled for input until the answer is in, and for output until the whole frame
    // is sent. Once both hold, it is left out of the poll.
    if (sock_open) {
      short ev = 0;
      if (!answered)
        ev |= POLLIN;
      if (sent < frame.size())
        ev |= POLLOUT;
      if (ev != 0) {
        fds[n] = {mine.get(), ev, 0};
        sock_i = static_cast<int>(n++);
      }
    }
    if (log_open) {
      fds[n] = {log_read.get(), POLLIN, 0};
      log_i = static_cast<int>(n++);
    }
    // The pidfd turns readable at exit, so poll wakes at once instead of at the next timeout.
    if (!reaped && pidfd.get() >= 0)
      fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout_ms = static_cast<int>(limits.poll_interval.count());
    if (!reaped && pidfd.get() < 0)
      timeout_ms = std::min(timeout_ms, 20);  // no exit notification: look more often
    if (::poll(fds, n, timeout_ms) < 0 && errno != EINTR) {
      // Should not happen; fall back to a plain pause so the loop cannot spin.
      ::usleep(10 * 1000);
      continue;
    }

    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the agent. A short write advances
    // `sent`, and the rest waits for the next POLLOUT.
    if (sock_i >= 0 && (fds[sock_i].revents & POLLOUT) != 0 && sent < frame.size()) {
      const ssize_t w = ::send(mine.get(), frame.data() + sent, frame.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0)
        sent += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The servant went away before it took its request; its end tells the rest.
        send_error = std::strerror(errno);
        // Marks the frame as sent, so POLLOUT is no longer asked for.
        sent = frame.size();
      }
    }
    if (sock_i >= 0 && (fds[sock_i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !answered) {
      // Reads at most what the decoder says it wants, capped by the buffer's size.
      const std::size_t want = std::min(decoder.wanted(), sizeof buf);
      const ssize_t r = ::read(mine.get(), buf, want);
      if (r > 0) {
        std::size_t used = 0;
        const JSON_RPC_Frame_Decoder::Status s = decoder.feed(buf, static_cast<std::size_t>(r), used);
        if (s == JSON_RPC_Frame_Decoder::COMPLETE) {
          answer = decoder.take();
          answered = true;
        } else if (s == JSON_RPC_Frame_Decoder::FAILED) {
          // Refused before anything was allocated for it; the channel is done.
          garbage = decoder.error();
          sock_open = false;
          mine.reset();
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // End of file or a hard error ends the channel. A half-received frame is reported as
        // garbage unless the decoder already gave a reason.
        if (!decoder.at_boundary() && garbage.empty())
          garbage = "a frame cut short";
        sock_open = false;
        mine.reset();
      }
    }
    // Starts the exit_after_answer clock once, on the first pass that finds the channel done.
    if (!channel_done && (answered || !sock_open)) {
      channel_done = true;
      channel_done_at = Clock::now();
    }
    // The log pipe reports its end only when every process holding its write end has closed it.
    if (log_i >= 0 && (fds[log_i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t r = ::read(log_read.get(), buf, sizeof buf);
      if (r > 0)
        log.add(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        log_open = false;
    }
  }
  log.flush();

  // Neither key is set when the status is unknown.
  if (status_known && WIFEXITED(status))
    data["exit_status"] = WEXITSTATUS(status);
  else if (status_known && WIFSIGNALED(status))
    data["signal"] = WTERMSIG(status);

  if (answered) {
    const bool is_answer = answer.type == JSON_RPC_Object::TYPE_RESPONSE ||
                           answer.type == JSON_RPC_Object::TYPE_RESPONSE_ERROR;
    // An answer to this request is returned even when the process then ended abnormally; that case
    // is only logged.
    if (is_answer && answer.id == request.id) {
      if (status_known && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ACE_ERROR((LM_WARNING, "Servant %s answered, then ended abnormally (status %d).\n",
                   name.c_str(), status));
      return answer;
    }
    garbage = is_answer ? "an answer to another request" : "a message that is no answer";
  }
  // The reasons in order of precedence: a bad reply, an end the agent caused, a signal, an exit
  // status, then an unknown end.
  std::string why;
  if (!garbage.empty())
    why = "The servant " + name + " answered with " + garbage + ".";
  else if (ended_by_agent)
    why = "The servant " + name + " was ended after its job stopped.";
  else if (status_known && WIFSIGNALED(status))
    why = "The servant " + name + " ended by signal " + std::to_string(WTERMSIG(status)) +
          " without an answer.";
  else if (status_known && WIFEXITED(status))
    why = "The servant " + name + " exited with status " + std::to_string(WEXITSTATUS(status)) +
          " without an answer.";
  else
    why = "The servant " + name + " ended without an answer.";
  // A failed send is added to whichever reason was chosen.
  if (!send_error.empty())
    why += " Its request could not be sent: " + send_error + ".";
  ACE_ERROR((LM_ERROR, "%s\n", why.c_str()));
  return error_answer(request, why, std::move(data));
}
