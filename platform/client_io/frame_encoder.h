#pragma once
// Turns a chunk image's raw frames into stored frames: the CRC-32C of the raw bytes, and zstd
// when it shrinks them. With helper threads the frames are compressed while the caller reads the
// next ones (one core compresses text at about 230 MiB/s, well below what a disk reads); either
// way the sink gets the frames in the order they were put, on the caller's thread.
//
//   Frame_Encoder enc(codec, level, Frame_Encoder::default_helpers(), sink);
//   enc.put(data, len, offset, err);   ...   enc.finish(err);
#include "platform/client_io/chunk_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace client_io {

class Frame_Encoder {
public:
  // Writes one stored frame (payload: f.stored_len bytes); false with err set fails the image.
  using Sink = std::function<bool(const chunk::Frame& f, const void* payload, std::string& err)>;

  // helpers 0 encodes every frame inside put(), on the caller's thread.
  Frame_Encoder(std::uint8_t codec, int level, unsigned helpers, Sink sink);
  // Stops and joins the helpers; frames not handed to the sink yet are dropped.
  ~Frame_Encoder();
  Frame_Encoder(const Frame_Encoder&) = delete;
  Frame_Encoder& operator=(const Frame_Encoder&) = delete;

  // False when memory or a thread could not be had.
  bool ready() const;
  // Takes len bytes (1 to chunk::frame_bytes) of the disk at offset; the caller's buffer is free
  // again on return. May hand earlier frames to the sink first. False with err set on failure.
  // The first failure (a refused frame, a compression error, a sink write) is final: a frame
  // was dropped there, so every later put and finish answers false with that error and hands
  // nothing more to the sink.
  bool put(const char* data, std::uint32_t len, std::uint64_t offset, std::string& err);
  // Hands every frame still in flight to the sink, in order.
  bool finish(std::string& err);

  // Helpers worth starting on this machine: none below 4 cores (the disk's other chunks and
  // readers keep them busy), at most 3.
  static unsigned default_helpers();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace client_io
