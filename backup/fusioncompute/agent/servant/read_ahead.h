#pragma once
// Reads a chunk's disk ranges ahead of the one who asks for them: a thread of its own reads the
// planned pieces, in order, into a fixed number of buffers while the caller compresses and
// writes the piece before. A read that asks for what the plan says next gets the piece read
// ahead (error included); any other read ends the read-ahead and is read at once, as are all
// later ones, so the answers never depend on the plan being right.
//
//   Read_Ahead r(source, plan, 2);  r.read(out, len, offset)...
//
// The source is called by one thread at a time: the read-ahead's, or after it ended the caller's.
#include "platform/client_io/data_buffer.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fusioncompute {

class Read_Ahead {
public:
  // Reads up to len bytes at offset into buf: how many were read (1..len), 0 or less on failure.
  using Source = std::function<ssize_t(void* buf, std::uint64_t len, std::uint64_t offset)>;
  struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  // depth: pieces read ahead at most (at least 1).
  Read_Ahead(Source source, std::vector<Piece> plan, std::size_t depth);
  ~Read_Ahead();
  Read_Ahead(const Read_Ahead&) = delete;
  Read_Ahead& operator=(const Read_Ahead&) = delete;

  // Like the source, but out points at the bytes, which stay valid until the next read.
  ssize_t read(void*& out, std::uint64_t len, std::uint64_t offset);
  // Still reading along the plan.
  bool ahead() const { return ahead_; }

  // The pieces a chunk's image writer asks for: each range (empty ones left out) in order, in
  // steps of at most unit bytes.
  template <class Range>
  static std::vector<Piece> plan(const std::vector<Range>& ranges, std::uint64_t unit)
  {
    std::vector<Piece> p;
    if (unit == 0)
      return p;
    for (const Range& r : ranges)
      for (std::uint64_t done = 0; done < r.length;) {
        const std::uint64_t n = std::min<std::uint64_t>(unit, r.length - done);
        p.push_back(Piece{r.offset + done, n});
        done += n;
      }
    return p;
  }

private:
  struct Read {
    Piece piece;
    ssize_t result = 0;
    client_io::Data_Buffer* buf = nullptr;
  };
  void run_();
  void stop_();
  ssize_t read_now_(void*& out, std::uint64_t len, std::uint64_t offset);

  Source source_;
  std::vector<Piece> plan_;
  // depth read ahead + the one the caller holds; huge pages, so a chunk's fresh buffers cost
  // a few page faults, not hundreds
  std::vector<client_io::Data_Buffer> buffers_;
  std::vector<client_io::Data_Buffer*> free_;
  std::deque<Read> done_;
  client_io::Data_Buffer* held_ = nullptr;  // the caller's current piece
  client_io::Data_Buffer own_;              // reads after the read-ahead ended
  bool ahead_ = true;
  bool stopping_ = false;
  bool finished_ = false;  // the thread read its last piece (or stopped at a failed one)
  std::mutex lock_;
  std::condition_variable changed_;
  std::thread thread_;
};

} // namespace fusioncompute
