#pragma once
// One run of a servant process: start it, send it one JSON-RPC request over a private socket
// pair, hand its log lines to the servant's log callback, read its answer, and reap it and
// anything it left in its process group.
//
// The process gets: the socket as descriptor 3 (Servant::CHANNEL_FD), its standard output and
// error as one pipe to the agent, /dev/null as standard input, and no other descriptor of the
// agent; its own process group; default signal handling and an empty signal mask.
#include "platform/jsonrpc/json_rpc_object.h"
#include "platform/servant/servant.h"

#include <chrono>
#include <functional>

class Servant_Process {
public:
  struct Limits {
    // How often the supervision looks at `must_end` while nothing else happens.
    std::chrono::milliseconds poll_interval{100};
    // From SIGTERM to SIGKILL when the servant has to end.
    std::chrono::milliseconds term_to_kill{5000};
    // How long a servant may take to exit after its answer (its services' fini included).
    std::chrono::milliseconds exit_after_answer{90000};
    // How long log lines are still read after the servant's end.
    std::chrono::milliseconds log_drain{2000};
    // The largest answer accepted.
    std::uint32_t frame_limit = 16u << 20;
  };

  // Polled while the servant runs; true once it has to be ended (the job stopped and its grace
  // period is over).
  using Must_End = std::function<bool()>;

  // Runs `request` through a new process of `servant`. The result is always a message to
  // `request`: the servant's answer (a response or an error response with the request's id),
  // or an error response (JSON_RPC_E_INTERNAL_ERROR) that says why there is none: the process
  // could not start, crashed, was killed, exited without an answer or answered something that
  // is not an answer. The process and its group are gone when this returns.
  static JSON_RPC_Object run(Servant& servant, const JSON_RPC_Object& request,
                             const Must_End& must_end, const Limits& limits);
  static JSON_RPC_Object run(Servant& servant, const JSON_RPC_Object& request,
                             const Must_End& must_end)
  {
    return run(servant, request, must_end, Limits());
  }
};
