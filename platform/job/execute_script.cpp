/*
 * Runs a script command line as a child process without a shell. split_command_line turns the text
 * into words. execute_script starts the first word with posix_spawnp, with standard input from
 * /dev/null and both output streams joined into one pipe. It reads the pipe line by line into the
 * log until end of file, then reaps the child and gives 1 for exit status 0 and 0 for anything
 * else.
 */
#include "platform/job/execute_script.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool split_command_line(const std::string& line, std::vector<std::string>& argv)
{
  argv.clear();
  std::string word;
  bool in_word = false;
  // Holds the quote character currently open, or 0 outside quotes.
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\n' || c == '\r')
      return false;
    // Inside single quotes every byte, a backslash included, is literal up to the closing quote.
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '\\' && (quote == '"' || quote == 0)) {
      if (i + 1 >= line.size())
        return false;
      word += line[++i];
      in_word = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        word += c;
      continue;
    }
    // Opening a quote sets in_word, so '' on its own still yields an empty argument.
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      // A word is pushed only when in_word is set, so a run of blanks yields no empty arguments.
      if (in_word)
        argv.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0)
    return false;
  if (in_word)
    argv.push_back(std::move(word));
  return true;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset()
  {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

void emit_line(const std::string& line, bool quiet, ACE_Log_Msg_Callback* cb)
{
  if (quiet)
    return;
  if (cb != nullptr) {
    ACE_Log_Record record(LM_INFO, ACE_OS::gettimeofday(), static_cast<long>(ACE_OS::getpid()));
    record.msg_data(line.c_str());
    cb->log(record);
  } else {
    ACE_DEBUG((LM_INFO, "%s\n", line.c_str()));
  }
}

} // namespace

int execute_script(const std::string& script, bool quiet,
                   std::shared_ptr<ACE_Log_Msg_Callback> log_cb)
{
  std::vector<std::string> args;
  if (!split_command_line(script, args)) {
    ACE_ERROR((LM_ERROR, "Refused script '%s': it is not one well-formed command line.\n",
               script.c_str()));
    // A refused line fails with 0; an empty or blank line succeeds with 1 without spawning
    // anything.
    return 0;
  }
  if (args.empty())
    return 1;

  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to run script '%s', errno=%d, %m\n", args[0].c_str(), errno));
    return 0;
  }
  Fd out_r{pipe_fds[0]};
  Fd out_w{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return 0;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 2);
  // The host ignores SIGXFSZ for itself; the script is someone else's program and gets the
  // default, as it would from a shell.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  // rc carries the first failing step's error; the later steps, the spawn included, are skipped,
  // yet attr and actions are destroyed either way.
  int rc = posix_spawnattr_setsigdefault(&attr, &file_size);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end whether or not the spawn worked; while the parent holds a
  // writer, read would never see end of file.
  out_w.reset();
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, so errno is set here for %m to
    // print it.
    errno = rc;
    ACE_ERROR((LM_ERROR, "Failed to run script '%s', errno=%d, %m\n", args[0].c_str(), rc));
    return 0;
  }

  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    // A read error other than EINTR ends reading just as end of file does.
    if (n <= 0)
      break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line is emitted without its newline, and the unfinished tail waits in pending:
    // reads "a\nb" and then "c\n" emit "a", then "bc".
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      emit_line(pending.substr(start, nl - start), quiet, log_cb.get());
    pending.erase(0, start);
  }
  // A last line without a closing newline is still emitted.
  if (!pending.empty())
    emit_line(pending, quiet, log_cb.get());

  int status = 0;
  // waitpid is retried on EINTR so the child is always reaped before its status is judged.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ACE_ERROR((LM_ERROR, "Failed to wait for script '%s', errno=%d, %m\n", args[0].c_str(),
                 errno));
      return 0;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return 1;
  if (WIFEXITED(status))
    ACE_ERROR((LM_ERROR, "Script '%s' exited with status %d.\n", args[0].c_str(),
               WEXITSTATUS(status)));
  else
    ACE_ERROR((LM_ERROR, "Script '%s' ended by signal %d.\n", args[0].c_str(),
               WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  return 0;
}
