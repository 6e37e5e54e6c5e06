/*
 * The constructor puts every buffer on the free list and starts a thread running run_, which takes
 * a free buffer for each planned piece, reads it from the source and queues the result. read gives
 * back the buffer the caller held last, waits for the next result and returns it when its offset
 * matches and it fits; otherwise it stops the thread and reads directly into own_ from then on.
 */
#include "backup/fusioncompute/agent/servant/read_ahead.h"

#include <cerrno>
#include <system_error>

namespace fusioncompute {

Read_Ahead::Read_Ahead(Source source, std::vector<Piece> plan, std::size_t depth)
  : source_(std::move(source)), plan_(std::move(plan)), buffers_((depth == 0 ? 1 : depth) + 1)
{
  for (client_io::Data_Buffer& b : buffers_)
    free_.push_back(&b);
  // An empty plan starts no thread, so every read is a direct one.
  if (plan_.empty()) {
    ahead_ = false;
    return;
  }
  try {
    thread_ = std::thread([this] { run_(); });
  } catch (const std::system_error&) {
    // If the thread cannot start, every read is a direct one.
    ahead_ = false;
  }
}

Read_Ahead::~Read_Ahead()
{
  stop_();
}

void Read_Ahead::stop_()
{
  {
    std::lock_guard<std::mutex> g(lock_);
    // stopping_ is set under the lock so that the thread's wait cannot miss it.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void Read_Ahead::run_()
{
  for (const Piece& p : plan_) {
    client_io::Data_Buffer* b = nullptr;
    {
      std::unique_lock<std::mutex> g(lock_);
      changed_.wait(g, [this] { return stopping_ || !free_.empty(); });
      if (stopping_)
        break;
      b = free_.back();
      free_.pop_back();
    }
    // A buffer that cannot grow records -ENOMEM as that piece's result.
    const ssize_t r = b->ensure(p.length) ? source_(b->data(), p.length, p.offset) : -ENOMEM;
    std::lock_guard<std::mutex> g(lock_);
    done_.push_back(Read{p, r, b});
    changed_.notify_all();
    // After a failed or short read the caller asks for something else: stop here.
    if (r <= 0 || static_cast<std::uint64_t>(r) != p.length)
      break;
  }
  std::lock_guard<std::mutex> g(lock_);
  finished_ = true;
  changed_.notify_all();
}

ssize_t Read_Ahead::read(void*& out, std::uint64_t len, std::uint64_t offset)
{
  if (!ahead_)
    return read_now_(out, len, offset);
  {
    std::unique_lock<std::mutex> g(lock_);
    // The previous piece's buffer is freed only now, which keeps out valid until the next read.
    if (held_ != nullptr) {
      free_.push_back(held_);
      held_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(g, [this] { return !done_.empty() || finished_; });
    // A piece {0, 4096} answers a read of 8192 bytes at 0 with 4096 bytes.
    if (!done_.empty() && done_.front().piece.offset == offset && done_.front().piece.length <= len) {
      const Read r = done_.front();
      done_.pop_front();
      held_ = r.buf;
      if (r.result > 0)
        out = r.buf->data();
      return r.result;
    }
  }
  // Off the plan: the source is the caller's from now on.
  stop_();
  ahead_ = false;
  return read_now_(out, len, offset);
}

ssize_t Read_Ahead::read_now_(void*& out, std::uint64_t len, std::uint64_t offset)
{
  if (!own_.ensure(len))
    return -ENOMEM;
  const ssize_t r = source_(own_.data(), len, offset);
  if (r > 0)
    out = own_.data();
  return r;
}

} // namespace fusioncompute
