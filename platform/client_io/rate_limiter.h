#pragma once
// Holds the bytes that pass through it to a job's rate limits: the limit in force at the time
// of day (0, or no limit covering the time: everything passes at once) paces a budget
// (rate_budget.h) that every limiter of the same job and direction shares, in this process and
// in the job's other servant processes. A limiter without a shared budget paces a private one.
// Nothing is banked: a new limiter, image or retry starts without an allowance.
//
// Callers pass bytes in pieces of at most slice() (a twentieth of a second at the limit), so
// that the job's total keeps to the limit over any stretch of time and not just on average.
// Waits go through qorv::clock() and end within a second of `stop` answering true.
#include "platform/client_io/client_io_base.h"
#include "platform/client_io/rate_budget.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Rate_Limiter {
public:
  // With a private budget.
  explicit Rate_Limiter(Rate_Limits::Entries limits);
  Rate_Limiter(Rate_Limits::Entries limits, std::shared_ptr<client_io::Rate_Budget> budget);

  // Waits until `bytes` may pass and takes them from the budget. false when `stop` answered
  // true first, or the shared budget failed (error_text() says which).
  bool take(std::uint64_t bytes, const std::function<bool()>& stop = {});

  // The largest piece to take at once now; 0 when no limit is in force.
  std::uint64_t slice() const;

  // The bytes per second in force at `second_of_day` (0: no limit). A limit whose end comes
  // before its start runs over midnight.
  std::uint32_t limit_at(std::uint32_t second_of_day) const;
  bool has_limits() const { return !limits_.empty(); }

  const std::string& error_text() const { return error_; }

  // Pieces are this part of a second at the limit, and never smaller than min_slice.
  static constexpr std::uint32_t slices_per_second = 20;
  static constexpr std::uint64_t min_slice = 512;

private:
  std::uint32_t limit_now_() const;

  Rate_Limits::Entries limits_;
  std::shared_ptr<client_io::Rate_Budget> budget_;
  std::string error_;
};
