#pragma once
// A JSON-RPC channel between two processes over one end of a socket pair (or a pipe pair):
// length-framed messages (json_rpc_frame.h). Sending is safe from several threads; one thread
// receives. The channel owns its descriptors and closes them when it is destroyed or closed.
#include "platform/jsonrpc/json_rpc_channel.h"
#include "platform/jsonrpc/json_rpc_frame.h"

#include <ace/Time_Value.h>

#include <cstdint>
#include <mutex>
#include <string>

class JSON_RPC_Stream_Channel : public JSON_RPC_Channel {
public:
  enum Recv_Status {
    RECV_OK,       // a message arrived
    RECV_TIMEOUT,  // none within the time-out; a partly read frame is kept for the next call
    RECV_END,      // the peer went away cleanly between two frames
    RECV_ERROR,    // a broken, oversized or malformed frame, or a read error: the channel is closed
  };

  // Two descriptors, one for each direction (a pair of pipes).
  struct Pipe_Ends {
    int read_fd;
    int write_fd;
  };

  // One descriptor for both directions (a socket).
  explicit JSON_RPC_Stream_Channel(int fd, std::uint32_t frame_limit = JSON_RPC_DEFAULT_FRAME_LIMIT);
  explicit JSON_RPC_Stream_Channel(Pipe_Ends ends,
                                   std::uint32_t frame_limit = JSON_RPC_DEFAULT_FRAME_LIMIT);
  ~JSON_RPC_Stream_Channel() override;

  // Sends the whole frame, waiting while the peer's buffer is full (at most the send time-out,
  // when one is set; pipes wait without one). 0, or -1 (errno set; EMSGSIZE for a message over
  // the frame limit, EPIPE when the peer has gone).
  int send(const JSON_RPC_Object& obj) override;
  // Waits at most `timeout` (null: without end) for the next message.
  Recv_Status recv(JSON_RPC_Object& obj, const ACE_Time_Value* timeout);

  // Bounds each send; zero (the default) waits as long as it takes.
  void send_timeout(const ACE_Time_Value& t);
  // Why the last recv failed or ended.
  const std::string& error() const { return error_; }
  int read_handle() const { return read_fd_; }
  // Messages sent whole so far.
  unsigned long messages_sent() const;
  bool is_open() const;
  void close();

private:
  Recv_Status fail_i(std::string why);

  const std::uint32_t frame_limit_;  // both directions
  mutable std::mutex send_lock_;  // guards write_fd_ and send_timeout_ (senders)
  int read_fd_;                   // receiving thread only
  int write_fd_;
  ACE_Time_Value send_timeout_ = ACE_Time_Value::zero;
  unsigned long sent_ = 0;
  JSON_RPC_Frame_Decoder decoder_;  // receiving thread only
  std::string error_;
};
