#pragma once
// The first error a servant's VM run logs, from any of its threads: the reason its answer gives
// when the run fails, so that the job can name why the VM failed. Installed for the run, it
// passes every record on to the log back end that was in place (the servant's log to the agent).
//
// An error the run recovered from is no reason: a backup that falls back to a full one after
// its base proved unusable, a chunk or disk whose later attempt succeeded. Such work runs inside
// an Error_Attempt; once the run knows it recovered, it withdraws the attempt's errors, and the
// reason is the first error that was not withdrawn. The log itself keeps every line.
//
//   Error_Attempt look;                 // on the thread that does the work
//   ... errors logged here (or on a helper thread that adopted the attempt) ...
//   if (recovered) look.withdraw();     // or withdraw_errors(id) later, from any thread
//
// An attempt belongs to the thread that opened it: records another thread logs meanwhile (a
// concurrent disk's error) are not the attempt's and stay. A helper thread working for the
// attempt (a read-ahead, a write pipeline) adopts it through with_open_attempts.
#include <ace/Log_Msg_Backend.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fusioncompute {

using Error_Attempts = std::vector<std::uint64_t>;

class First_Error_Log : public ACE_Log_Msg_Backend {
public:
  // Records kept at most; once that many are kept, withdrawn ones make room, and a record
  // beyond the limit is only passed on.
  static constexpr std::size_t MAX_RECORDS = 1024;

  First_Error_Log();
  ~First_Error_Log() override;
  First_Error_Log(const First_Error_Log&) = delete;
  First_Error_Log& operator=(const First_Error_Log&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override;

  // The first record at LM_ERROR or worse that was not withdrawn, without its line end ("" when
  // none).
  std::string first() const;
  // Withdraws the records logged so far within the attempt (also in the logs this one passes
  // records on to).
  void withdraw(std::uint64_t attempt);

  // The log installed as the process's back end, or null.
  static First_Error_Log* installed();

private:
  struct Record {
    std::string text;
    Error_Attempts attempts;  // open on the logging thread when it logged
    bool withdrawn = false;
  };

  ACE_Log_Msg_Backend* next_;  // null: none was installed, the record is not passed on
  mutable std::mutex lock_;    // guards records_
  std::vector<Record> records_;  // in the order they were logged
};

// One piece of work a run may recover from, open on the constructing thread until destroyed
// (scopes nest). Its id outlives it, for a withdrawal after it closed.
class Error_Attempt {
public:
  Error_Attempt();
  ~Error_Attempt();
  Error_Attempt(const Error_Attempt&) = delete;
  Error_Attempt& operator=(const Error_Attempt&) = delete;

  std::uint64_t id() const { return id_; }
  // Withdraws the errors logged within the attempt so far.
  void withdraw() const;

private:
  std::uint64_t id_;
};

// Withdraws the errors logged within the attempt from the installed log (none installed:
// nothing to do).
void withdraw_errors(std::uint64_t attempt);

// The attempts open on this thread, innermost last.
Error_Attempts open_error_attempts();

// The failed attempts of a task its scheduler runs again: once one succeeds, the errors of those
// before are withdrawn. Used by one thread at a time (a task runs on one worker at a time).
class Retried_Attempts {
public:
  void failed(const Error_Attempt& attempt) { failed_.push_back(attempt.id()); }
  void succeeded();

private:
  Error_Attempts failed_;
};

// While it lives, records this thread logs count to `attempts` too (a helper thread's work for
// another thread's attempts).
class Error_Attempt_Adoption {
public:
  explicit Error_Attempt_Adoption(const Error_Attempts& attempts);
  ~Error_Attempt_Adoption();
  Error_Attempt_Adoption(const Error_Attempt_Adoption&) = delete;
  Error_Attempt_Adoption& operator=(const Error_Attempt_Adoption&) = delete;

private:
  std::size_t added_;
};

// `f` made to count, on whatever thread calls it, to the attempts open on this thread now.
template <class F>
auto with_open_attempts(F f)
{
  return [attempts = open_error_attempts(), f = std::move(f)](auto&&... args) {
    const Error_Attempt_Adoption adopt(attempts);
    return f(std::forward<decltype(args)>(args)...);
  };
}

} // namespace fusioncompute
