/*
 * Copies each range a caller puts into one of a fixed set of buffers and queues it, while one
 * worker thread writes queued ranges through the sink in order. The worker starts on the first
 * successful put, and each buffer returns to the free list after its sink call. A sink failure
 * stops the worker and makes later puts fail. finish() lets the worker drain the queue; the
 * destructor drops whatever is still queued.
 */
#include "backup/fusioncompute/agent/servant/write_pipeline.h"

#include <cstring>
#include <system_error>

namespace fusioncompute {

Write_Pipeline::Write_Pipeline(Sink sink, std::size_t buffers, Buffers& store)
  : sink_(std::move(sink)), buffers_(store)
{
  // Zero becomes one, so put always has a buffer to wait for.
  buffers_.resize(buffers == 0 ? 1 : buffers);
  for (client_io::Data_Buffer& b : buffers_)
    free_.push_back(&b);
}

Write_Pipeline::~Write_Pipeline()
{
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
    // Makes the worker return at its next wake without writing the ranges still queued.
    dropping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool Write_Pipeline::start_()
{
  if (thread_.joinable())
    return true;
  try {
    thread_ = std::thread([this] { run_(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool Write_Pipeline::put(const void* buf, std::uint64_t len, off64_t offset)
{
  client_io::Data_Buffer* b = nullptr;
  {
    std::unique_lock<std::mutex> g(lock_);
    if (closing_)
      return false;
    // Blocks while every buffer is queued or in the sink: with 2 buffers, a third put waits until
    // the worker frees one.
    changed_.wait(g, [this] { return failed_ || !free_.empty(); });
    if (failed_)
      return false;
    b = free_.back();
    free_.pop_back();
  }
  // Outside the lock: the copy overlaps the sink's write of the range before.
  const bool copied = b->ensure(len);
  if (copied)
    std::memcpy(b->data(), buf, len);
  std::lock_guard<std::mutex> g(lock_);
  // Every waiter is woken to see failed_ and return false as well.
  if (failed_ || !copied || !start_()) {
    free_.push_back(b);
    failed_ = true;
    changed_.notify_all();
    return false;
  }
  queue_.push_back(Range{b, len, offset});
  changed_.notify_all();
  return true;
}

void Write_Pipeline::run_()
{
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    changed_.wait(g, [this] { return !queue_.empty() || closing_; });
    // After closing_ alone, the worker keeps writing until the queue is empty.
    if (queue_.empty() || dropping_ || failed_)
      return;
    const Range r = queue_.front();
    queue_.pop_front();
    g.unlock();
    const bool ok = sink_(r.buf->data(), r.len, r.offset);
    g.lock();
    free_.push_back(r.buf);
    if (!ok)
      failed_ = true;
    changed_.notify_all();
  }
}

bool Write_Pipeline::finish()
{
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  // False when the sink failed, even if the queue drained.
  return !failed_ && queue_.empty();
}

} // namespace fusioncompute
