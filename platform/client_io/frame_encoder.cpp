/*
 * Encodes a chunk image's raw frames into stored frames and hands them to a sink in put order, on
 * the caller's thread. With no helpers, put encodes each frame with one context and one output
 * buffer and calls the sink at once. With helpers, put copies the frame into the next slot of a
 * ring and queues it for the helper threads under one mutex, then emits every leading slot that is
 * already done. A full ring makes put wait on the oldest slot, and finish drains whatever is left.
 * The first failure is kept in Impl and returned by every later call.
 */
#include "platform/client_io/frame_encoder.h"

#include "platform/client_io/crc32c.h"
#include "platform/client_io/data_buffer.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace client_io {

namespace {

struct CCtx_Free {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx_ptr = std::unique_ptr<ZSTD_CCtx, CCtx_Free>;

// Fills f and points payload at the bytes to store (data itself when compression does not
// shrink them, else out).
bool encode(ZSTD_CCtx* cctx, Data_Buffer& out, std::uint8_t codec, int level, const char* data,
            std::uint32_t len, std::uint64_t offset, chunk::Frame& f, const void*& payload,
            std::string& err)
{
  // The frame starts as stored with the CRC of the raw bytes; compression changes only codec,
  // stored_len and payload, so raw_crc covers the uncompressed data.
  f = chunk::Frame();
  f.offset = offset;
  f.raw_len = len;
  f.stored_len = len;
  f.codec = chunk::CODEC_STORED;
  f.raw_crc = crc32c(0, data, len);
  payload = data;
  if (codec != chunk::CODEC_ZSTD)
    return true;
  // out holds ZSTD_compressBound(frame_bytes) bytes, set up in the constructor, so any frame that
  // put accepts fits.
  const std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), data, len, level);
  if (ZSTD_isError(n)) {
    err = std::string("compression failed: ") + ZSTD_getErrorName(n);
    return false;
  }
  // Data that does not shrink is kept as it is.
  if (n < len) {
    f.codec = chunk::CODEC_ZSTD;
    f.stored_len = static_cast<std::uint32_t>(n);
    payload = out.data();
  }
  return true;
}

// One frame in flight: in holds a copy of the caller's bytes and out its compressed form; a helper
// sets done and err under the lock, and the caller reads them.
struct Slot {
  Data_Buffer in;
  Data_Buffer out;
  std::uint32_t len = 0;
  std::uint64_t offset = 0;
  chunk::Frame frame;
  const void* payload = nullptr;
  bool done = false;
  std::string err;
};

} // namespace

struct Frame_Encoder::Impl {
  std::uint8_t codec;
  int level;
  Sink sink;
  bool ok = true;
  // The first failure, kept: a frame was dropped there, so nothing after it may reach the sink.
  bool failed = false;
  std::string failure;

  // Without helpers: one context and one output buffer.
  CCtx_ptr cctx;
  Data_Buffer out;

  // With helpers: a ring of slots; [oldest, oldest + in_flight) are taken, in put order.
  std::vector<Slot> slots;
  std::size_t oldest = 0;
  std::size_t in_flight = 0;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Slot*> queue;
  bool stopping = false;

  Impl(std::uint8_t c, int l, Sink s) : codec(c), level(l), sink(std::move(s)) {}

  ~Impl()
  {
    {
      std::lock_guard<std::mutex> g(lock);
      stopping = true;
    }
    work_cv.notify_all();
    for (std::thread& t : threads)
      t.join();
  }

  void helper()
  {
    // Each helper owns its own context, so compression runs with the lock released.
    CCtx_ptr ctx(codec == chunk::CODEC_ZSTD ? ZSTD_createCCtx() : nullptr);
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      work_cv.wait(g, [this] { return stopping || !queue.empty(); });
      // Stopping returns even while slots are still queued, and their frames are dropped.
      if (stopping)
        return;
      Slot* s = queue.front();
      queue.pop_front();
      g.unlock();
      std::string err;
      bool good = true;
      if (codec == chunk::CODEC_ZSTD && !ctx)
        err = "out of memory for the compressor", good = false;
      else
        good = encode(ctx.get(), s->out, codec, level, s->in.data(), s->len, s->offset, s->frame,
                      s->payload, err);
      g.lock();
      if (!good)
        s->err = err.empty() ? "compression failed" : err;
      s->done = true;
      done_cv.notify_all();
    }
  }

  bool emit_oldest(std::string& err)
  {
    Slot& s = slots[oldest];
    {
      std::unique_lock<std::mutex> g(lock);
      done_cv.wait(g, [&s] { return s.done; });
    }
    // The slot is freed before its error is checked, so in_flight stays exact on both outcomes.
    oldest = (oldest + 1) % slots.size();
    --in_flight;
    if (!s.err.empty()) {
      err = s.err;
      return false;
    }
    // payload points into this slot's in or out buffer, which stays intact until put reuses the
    // slot.
    return sink(s.frame, s.payload, err);
  }

  bool fail(std::string& err)
  {
    if (err.empty())
      err = "a frame failed";
    failed = true;
    failure = err;
    return false;
  }
};

Frame_Encoder::Frame_Encoder(std::uint8_t codec, int level, unsigned helpers, Sink sink)
  : impl_(new Impl(codec, level, std::move(sink)))
{
  Impl& m = *impl_;
  const std::size_t bound = ZSTD_compressBound(chunk::frame_bytes);
  if (helpers == 0) {
    if (codec == chunk::CODEC_ZSTD) {
      m.cctx.reset(ZSTD_createCCtx());
      m.ok = m.cctx && m.out.ensure(bound);
    }
    return;
  }
  // Two slots more than helpers: one being written, one being filled while all compress.
  m.slots.resize(helpers + 2);
  for (Slot& s : m.slots)
    if (!s.in.ensure(chunk::frame_bytes) || (codec == chunk::CODEC_ZSTD && !s.out.ensure(bound)))
      m.ok = false;
  if (!m.ok)
    return;
  try {
    for (unsigned i = 0; i < helpers; ++i)
      m.threads.emplace_back([&m] { m.helper(); });
  } catch (const std::system_error&) {
    m.ok = false;  // the destructor joins those that started
  }
}

Frame_Encoder::~Frame_Encoder() = default;

bool Frame_Encoder::ready() const
{
  return impl_->ok;
}

bool Frame_Encoder::put(const char* data, std::uint32_t len, std::uint64_t offset, std::string& err)
{
  Impl& m = *impl_;
  if (m.failed) {
    err = m.failure;
    return false;
  }
  if (!m.ok) {
    err = "the frame encoder did not start";
    return false;
  }
  // An empty or oversized frame fails the encoder for good.
  if (len == 0 || len > chunk::frame_bytes) {
    err = "a frame of " + std::to_string(len) + " bytes";
    return m.fail(err);
  }
  if (m.threads.empty()) {
    chunk::Frame f;
    const void* payload = nullptr;
    if (!encode(m.cctx.get(), m.out, m.codec, m.level, data, len, offset, f, payload, err) ||
        !m.sink(f, payload, err))
      return m.fail(err);
    return true;
  }
  // The ring is full: the oldest frame must go to the sink before its slot is reused.
  if (m.in_flight == m.slots.size() && !m.emit_oldest(err))
    return m.fail(err);
  Slot& s = m.slots[(m.oldest + m.in_flight) % m.slots.size()];
  std::memcpy(s.in.data(), data, len);
  s.len = len;
  s.offset = offset;
  s.err.clear();
  {
    std::lock_guard<std::mutex> g(m.lock);
    // done is cleared under the lock, where the caller's checks of done also read it.
    s.done = false;
    m.queue.push_back(&s);
  }
  ++m.in_flight;
  m.work_cv.notify_one();
  // Frames already compressed go out now, so the sink's writes overlap the helpers' work.
  while (m.in_flight > 0) {
    {
      std::lock_guard<std::mutex> g(m.lock);
      if (!m.slots[m.oldest].done)
        break;
    }
    if (!m.emit_oldest(err))
      return m.fail(err);
  }
  return true;
}

bool Frame_Encoder::finish(std::string& err)
{
  Impl& m = *impl_;
  if (m.failed) {
    err = m.failure;
    return false;
  }
  while (m.in_flight > 0)
    if (!m.emit_oldest(err))
      return m.fail(err);
  return m.ok || (err = "the frame encoder did not start", false);
}

unsigned Frame_Encoder::default_helpers()
{
  const unsigned cores = std::thread::hardware_concurrency();
  // Examples: 2 cores give 0 helpers, 4 give 1, 6 give 2, and 8 or more give 3.
  return cores < 4 ? 0 : std::min(3u, cores / 2 - 1);
}

} // namespace client_io
