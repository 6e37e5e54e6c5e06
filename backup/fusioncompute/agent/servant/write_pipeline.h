#pragma once
// Writes a stream of ranges through a sink on a thread of its own, so that the caller reads and
// decompresses the next range while the sink writes the current one. Ranges reach the sink in
// the order they were put, one at a time; a put copies its bytes into one of a fixed number of
// buffers and waits while all are taken. The first failed sink write stops the stream: later
// puts and finish answer false, and nothing after the failed range is written.
//
//   Write_Pipeline p(sink, 2, buffers);  p.put(...)...  p.finish()   (true: every range written)
//
// Destroyed without finish (the caller failed), it drops what is still queued and waits for the
// write in progress.
#include "platform/client_io/data_buffer.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fusioncompute {

class Write_Pipeline {
public:
  // Writes len bytes at offset; false fails the stream.
  using Sink = std::function<bool(const char* buf, std::uint64_t len, off64_t offset)>;

  // Buffers a caller keeps from one pipeline to the next: fresh memory costs a page fault at
  // its first touch (they are advised for huge pages, which makes that cheaper still).
  using Buffers = std::vector<client_io::Data_Buffer>;

  // buffers: how many ranges may wait (at least 1), taken from store (resized to that count),
  // which must outlive the pipeline and serve one pipeline at a time.
  Write_Pipeline(Sink sink, std::size_t buffers, Buffers& store);
  ~Write_Pipeline();
  Write_Pipeline(const Write_Pipeline&) = delete;
  Write_Pipeline& operator=(const Write_Pipeline&) = delete;

  // Queues a copy of the range; false when the stream has failed (or cannot allocate a buffer).
  bool put(const void* buf, std::uint64_t len, off64_t offset);
  // Waits until every queued range is written; true when every sink write succeeded.
  bool finish();

private:
  struct Range {
    client_io::Data_Buffer* buf = nullptr;
    std::uint64_t len = 0;
    off64_t offset = 0;
  };
  void run_();
  bool start_();

  Sink sink_;
  Buffers& buffers_;
  std::vector<client_io::Data_Buffer*> free_;
  std::deque<Range> queue_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool failed_ = false;
  bool closing_ = false;   // no more puts: the thread ends when the queue is empty
  bool dropping_ = false;  // the caller gave up: queued ranges are dropped
  std::thread thread_;
};

} // namespace fusioncompute
