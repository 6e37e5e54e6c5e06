/*
 * Keeps the text of each record at LM_ERROR or worse that passes through the process's ACE log
 * back end, and tags it with the attempt ids open on the logging thread; every record is then
 * passed on to the back end this log displaced. Error_Attempt pushes and pops ids on a
 * thread-local stack, and Error_Attempt_Adoption lends another thread's ids to a helper. withdraw
 * marks the records that carry an id, so first() skips them. Construction installs the log and
 * destruction reinstates what it displaced, so nested logs are destroyed in reverse order of
 * installation.
 */
#include "backup/fusioncompute/agent/servant/first_error_log.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <algorithm>
#include <atomic>

namespace fusioncompute {

namespace {

// The attempts open on this thread, innermost last.
thread_local Error_Attempts open_attempts;

// Shared by all threads; the pre-increment in Error_Attempt's constructor makes the first id 1, so
// 0 is never handed out.
std::atomic<std::uint64_t> last_attempt{0};

} // namespace

// msg_backend returns the back end it replaces, which may be null.
First_Error_Log::First_Error_Log() : next_(ACE_Log_Msg::msg_backend(this)) {}

First_Error_Log::~First_Error_Log()
{
  ACE_Log_Msg::msg_backend(next_);
}

ssize_t First_Error_Log::log(ACE_Log_Record& record)
{
  // ACE hands the record over on the thread that logged it: this thread's attempts are its.
  if (record.type() >= LM_ERROR && record.msg_data() != nullptr) {
    Record r;
    r.text = record.msg_data();
    // A message made only of line ends becomes empty and is not kept.
    while (!r.text.empty() && (r.text.back() == '\n' || r.text.back() == '\r'))
      r.text.pop_back();
    // Copied before taking the lock, since the stack is thread-local; withdrawing any enclosing
    // attempt will withdraw this record.
    r.attempts = open_attempts;
    std::lock_guard<std::mutex> guard(lock_);
    // When full, withdrawn records are purged; remove_if keeps the rest in logging order, which
    // first() relies on.
    if (records_.size() >= MAX_RECORDS)
      records_.erase(std::remove_if(records_.begin(), records_.end(),
                                    [](const Record& k) { return k.withdrawn; }),
                     records_.end());
    // Still full after the purge: the record is dropped here but still forwarded below.
    if (records_.size() < MAX_RECORDS && !r.text.empty())
      records_.push_back(std::move(r));
  }
  // Records at every level are forwarded, not just errors.
  return next_ != nullptr ? next_->log(record) : 0;
}

std::string First_Error_Log::first() const
{
  std::lock_guard<std::mutex> guard(lock_);
  for (const Record& r : records_)
    if (!r.withdrawn)
      return r.text;
  return std::string();
}

void First_Error_Log::withdraw(std::uint64_t attempt)
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Marks are never cleared. A record logged later under a still-open attempt is not marked.
    for (Record& r : records_)
      if (std::find(r.attempts.begin(), r.attempts.end(), attempt) != r.attempts.end())
        r.withdrawn = true;
  }
  // A log installed before this one saw the same records.
  if (First_Error_Log* const next = dynamic_cast<First_Error_Log*>(next_))
    next->withdraw(attempt);
}

First_Error_Log* First_Error_Log::installed()
{
  // Null too when the back end in place is of another type.
  return dynamic_cast<First_Error_Log*>(ACE_Log_Msg::msg_backend());
}

Error_Attempt::Error_Attempt() : id_(++last_attempt)
{
  open_attempts.push_back(id_);
}

Error_Attempt::~Error_Attempt()
{
  // Scopes nest, so this attempt is the innermost one; the search only guards against misuse.
  const auto it = std::find(open_attempts.rbegin(), open_attempts.rend(), id_);
  // std::next(it).base() is the forward iterator to the element it points at.
  if (it != open_attempts.rend())
    open_attempts.erase(std::next(it).base());
}

void Error_Attempt::withdraw() const
{
  withdraw_errors(id_);
}

void withdraw_errors(std::uint64_t attempt)
{
  if (First_Error_Log* const log = First_Error_Log::installed())
    log->withdraw(attempt);
}

Error_Attempts open_error_attempts()
{
  return open_attempts;
}

void Retried_Attempts::succeeded()
{
  for (const std::uint64_t a : failed_)
    withdraw_errors(a);
  // Cleared, so a later success does not withdraw the same ids again.
  failed_.clear();
}

Error_Attempt_Adoption::Error_Attempt_Adoption(const Error_Attempts& attempts)
  : added_(attempts.size())
{
  open_attempts.insert(open_attempts.end(), attempts.begin(), attempts.end());
}

Error_Attempt_Adoption::~Error_Attempt_Adoption()
{
  // Removes as many ids as were appended, from the end, which works because scopes nest; min keeps
  // the size from wrapping below zero.
  open_attempts.resize(open_attempts.size() - std::min(added_, open_attempts.size()));
}

} // namespace fusioncompute
