#pragma once
// The way back to a JSON-RPC requester. Handlers hold it weakly while they work (the requester
// may go away) and strongly while they send.
#include "platform/jsonrpc/json_rpc_object.h"

#include <memory>
#include <mutex>
#include <vector>

class JSON_RPC_Channel {
public:
  JSON_RPC_Channel() = default;
  virtual ~JSON_RPC_Channel();
  JSON_RPC_Channel(const JSON_RPC_Channel&) = delete;
  JSON_RPC_Channel& operator=(const JSON_RPC_Channel&) = delete;

  // Sends one message; 0 on success, -1 on failure.
  virtual int send(const JSON_RPC_Object& obj) = 0;

  // Sends an error response; a null `message` sends none.
  int send_error(int code, const json_spirit::Value& id, const char* message,
                 const json_spirit::Value& data);
};

using JSON_RPC_Channel_var = std::shared_ptr<JSON_RPC_Channel>;
using JSON_RPC_Channel_ptr = std::weak_ptr<JSON_RPC_Channel>;

// A channel inside the process: keeps what is sent, for the host's one-request command and
// for tests.
class JSON_RPC_Local_Channel : public JSON_RPC_Channel {
public:
  int send(const JSON_RPC_Object& obj) override;
  std::vector<JSON_RPC_Object> sent() const;

private:
  mutable std::mutex lock_;  // guards sent_
  std::vector<JSON_RPC_Object> sent_;
};
