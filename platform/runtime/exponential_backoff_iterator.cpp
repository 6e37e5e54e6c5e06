/*
 * Walks the back-off pauses. reset starts at slot_time, and each increment adds the current pause
 * to cumulation_, doubles slot_time_exp_ and draws the next pause, capped and optionally jittered.
 * Once i_ reaches max_retries the pause is 0, and the iterator equals any other ended one.
 */
#include "platform/runtime/exponential_backoff_iterator.h"

#include <climits>
#include <random>

namespace {

unsigned int upper_half_at_random(unsigned int v)
{
  thread_local std::minstd_rand gen{std::random_device{}()};
  // For v = 7 the pause is drawn uniformly from 4 to 7; v = 0 gives 0.
  std::uniform_int_distribution<unsigned int> half(v - v / 2, v);
  return half(gen);
}

} // namespace

Exponential_Backoff_Iterator::Exponential_Backoff_Iterator(unsigned int slot_time,
                                                           unsigned int max_retries,
                                                           unsigned int capped, bool jitter)
{
  init(slot_time, max_retries, capped, jitter);
}

void Exponential_Backoff_Iterator::init(unsigned int slot_time, unsigned int max_retries,
                                        unsigned int capped, bool jitter)
{
  slot_time_ = slot_time;
  max_retries_ = max_retries;
  capped_ = capped;
  jitter_ = jitter;
  reset();
}

void Exponential_Backoff_Iterator::reset()
{
  i_ = 0;
  cumulation_ = 0;
  slot_time_exp_ = slot_time_;
  take_pause_i();
}

void Exponential_Backoff_Iterator::take_pause_i()
{
  if (ended()) {
    value_ = 0;
    return;
  }
  const unsigned long long limit = capped_ != 0 ? capped_ : UINT_MAX;
  // Example: slot 5 with cap 60 gives 5, 10, 20, 40, 60, 60; a cap of 0 allows up to UINT_MAX.
  const unsigned int v = static_cast<unsigned int>(slot_time_exp_ < limit ? slot_time_exp_ : limit);
  value_ = jitter_ ? upper_half_at_random(v) : v;
}

Exponential_Backoff_Iterator& Exponential_Backoff_Iterator::operator++()
{
  if (ended())
    return *this;
  cumulation_ += value_;
  ++i_;
  // Doubling stops once the value reaches UINT_MAX, so the 64-bit field cannot overflow.
  if (slot_time_exp_ < UINT_MAX)
    slot_time_exp_ *= 2;
  take_pause_i();
  return *this;
}

Exponential_Backoff_Iterator Exponential_Backoff_Iterator::operator++(int)
{
  Exponential_Backoff_Iterator old = *this;
  ++*this;
  return old;
}

bool operator==(const Exponential_Backoff_Iterator& a, const Exponential_Backoff_Iterator& b)
{
  // Any two ended iterators are equal, which lets a range loop stop at the default-constructed
  // end.
  if (a.ended() || b.ended())
    return a.ended() && b.ended();
  return a.i_ == b.i_ && a.slot_time_ == b.slot_time_ && a.max_retries_ == b.max_retries_ &&
         a.capped_ == b.capped_;
}
