#pragma once
// A sequence of pauses that double from a slot time up to a cap, for retry loops:
//
//   for (unsigned pause : exponential_backoff(1, 5, 60, false)) { if (try_once()) break; sleep(pause); }
//
// It yields max_retries pauses (slot, 2*slot, 4*slot, ... each at most `capped`; a cap of 0
// means no cap) and then equals a default-constructed iterator, the end of the range. With jitter
// each pause is drawn at random from its upper half. cumulation() is the sum of the pauses
// stepped past, which callers compare with their time budget.
#include <cstddef>
#include <iterator>

class Exponential_Backoff_Iterator {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = unsigned int;
  using difference_type = std::ptrdiff_t;
  using pointer = const unsigned int*;
  using reference = const unsigned int&;

  // The end: no pauses.
  Exponential_Backoff_Iterator() = default;
  Exponential_Backoff_Iterator(unsigned int slot_time, unsigned int max_retries, unsigned int capped,
                               bool jitter);

  void init(unsigned int slot_time, unsigned int max_retries, unsigned int capped, bool jitter);
  // Back to the first pause, with a cumulation of 0.
  void reset();

  // The current pause; 0 once the retries are used up.
  reference operator*() const { return value_; }
  Exponential_Backoff_Iterator& operator++();
  Exponential_Backoff_Iterator operator++(int);

  unsigned long long cumulation() const { return cumulation_; }
  bool ended() const { return i_ >= max_retries_; }
  unsigned int index() const { return i_; }

  friend bool operator==(const Exponential_Backoff_Iterator& a, const Exponential_Backoff_Iterator& b);
  friend bool operator!=(const Exponential_Backoff_Iterator& a, const Exponential_Backoff_Iterator& b)
  {
    return !(a == b);
  }

private:
  void take_pause_i();

  unsigned int slot_time_ = 0;
  unsigned int max_retries_ = 0;
  unsigned int capped_ = 0;
  bool jitter_ = false;
  unsigned int value_ = 0;
  unsigned long long cumulation_ = 0;
  unsigned long long slot_time_exp_ = 0;  // slot_time * 2^i_, saturated at the largest pause
  unsigned int i_ = 0;
};
