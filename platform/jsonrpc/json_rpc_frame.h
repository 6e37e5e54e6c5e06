#pragma once
// The frame of one JSON-RPC message between two processes: a 4-byte big-endian length, then
// that many bytes of JSON text (the message as JSON-RPC 2.0, secure strings included). A frame
// longer than the reader's limit is refused before anything is allocated for it.
#include "platform/jsonrpc/json_rpc_object.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t JSON_RPC_FRAME_HEADER_SIZE = 4;
// Large enough for any request or answer of a servant; far below what would hurt the host.
constexpr std::uint32_t JSON_RPC_DEFAULT_FRAME_LIMIT = 16u << 20;

// Appends the frame of `obj` to `out`; false when its text is longer than `limit`.
bool encode_json_rpc_frame(const JSON_RPC_Object& obj, std::string& out,
                           std::uint32_t limit = JSON_RPC_DEFAULT_FRAME_LIMIT);

// Reassembles frames from bytes as they arrive, in pieces of any size.
class JSON_RPC_Frame_Decoder {
public:
  enum Status {
    NEED_MORE,  // the frame is not complete yet
    COMPLETE,   // a message is ready (take() it)
    FAILED,     // the stream is unusable: error() says why; feed no more
  };

  explicit JSON_RPC_Frame_Decoder(std::uint32_t limit = JSON_RPC_DEFAULT_FRAME_LIMIT)
    : limit_(limit)
  {
  }
  ~JSON_RPC_Frame_Decoder();
  JSON_RPC_Frame_Decoder(const JSON_RPC_Frame_Decoder&) = delete;
  JSON_RPC_Frame_Decoder& operator=(const JSON_RPC_Frame_Decoder&) = delete;

  // Takes bytes up to the end of the current frame; `used` tells how many it took (the rest
  // belongs to the next frame). Once COMPLETE, take() the message before feeding again.
  Status feed(const char* data, std::size_t len, std::size_t& used);
  // The bytes of the current frame still missing (header included); never more than the limit
  // allows, so a reader may read exactly this much.
  std::size_t wanted() const;
  // Moves the completed message out and starts the next frame.
  JSON_RPC_Object take();
  // True between frames: nothing of a next frame has arrived.
  bool at_boundary() const { return header_used_ == 0 && status_ == NEED_MORE; }
  Status status() const { return status_; }
  const std::string& error() const { return error_; }

private:
  Status fail_i(std::string why);

  std::uint32_t limit_;
  unsigned char header_[JSON_RPC_FRAME_HEADER_SIZE] = {};
  std::size_t header_used_ = 0;
  std::uint32_t length_ = 0;
  std::string text_;  // the frame's JSON text so far; wiped after use (it may hold secrets)
  JSON_RPC_Object message_;
  Status status_ = NEED_MORE;
  std::string error_;
};

// Overwrites the bytes of a buffer that held secrets, then empties it.
void wipe_string(std::string& s);
