// The servant starter: one process per servant request of the agent. It loads the servant's
// service configuration, reads one JSON-RPC request from its channel, runs the handler that the
// request's method names on this thread, sends the answer and exits. docs/servant.md tells how
// the agent starts and feeds it.
//
//   starter --svc-conf FILE [--name NAME] [--channel-fd FD] [--parent PID]
//
// Exit codes: 0 a response was sent, 1 an error response was sent, 2 usage, 3 no request came.
#include "host/core/service_loader.h"
#include "host/starter/log_forwarder.h"
#include "host/starter/servant_handler_lookup.h"
#include "platform/host/host_settings.h"
#include "platform/jsonrpc/json_rpc_handler.h"
#include "platform/jsonrpc/json_rpc_stream_channel.h"
#include "platform/runtime/fd_cloexec.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Exit_Code { EXIT_ANSWERED = 0, EXIT_ERROR_SENT = 1, EXIT_USAGE = 2, EXIT_NO_REQUEST = 3 };

const char usage_text[] =
    "usage: starter --svc-conf FILE [--name NAME] [--channel-fd FD] [--parent PID]\n";

struct Options {
  std::string svc_conf;
  std::string name = "servant";
  int channel_fd = 3;
  long parent = 0;
};

bool parse_number(const char* text, long& out)
{
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0)
    return false;
  out = v;
  return true;
}

bool parse_options(int argc, char* argv[], Options& o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc)
      return false;
    const char* const value = argv[++i];
    long n = 0;
    if (opt == "--svc-conf")
      o.svc_conf = value;
    else if (opt == "--name")
      o.name = value;
    else if (opt == "--channel-fd" && parse_number(value, n) && n <= 1024)
      o.channel_fd = static_cast<int>(n);
    else if (opt == "--parent" && parse_number(value, n))
      o.parent = n;
    else
      return false;
  }
  return !o.svc_conf.empty();
}

int answer_error(JSON_RPC_Channel& channel, int code, const json_spirit::Value& id,
                 const std::string& message)
{
  ACE_ERROR((LM_ERROR, "%s\n", message.c_str()));
  if (channel.send_error(code, id, message.c_str(), json_spirit::Value()) != 0)
    ACE_ERROR((LM_ERROR, "Failed to send the error answer, errno=%d, %m\n", errno));
  return EXIT_ERROR_SENT;
}

int serve(const Options& o, const std::shared_ptr<JSON_RPC_Stream_Channel>& channel)
{
  std::string settings_error;
  const bool settings_ok = Host_Settings::instance().load("", settings_error) == 0;

  Service_Loader loader;
  std::string load_error;
  const bool loaded = settings_ok && loader.open(o.svc_conf, load_error) == 0;

  // An agent that starts a frame and never finishes it while keeping the channel open would
  // hold the servant for ever.
  const unsigned limit_seconds = Host_Settings::instance().get().servant_request_timeout;
  const ACE_Time_Value limit(static_cast<time_t>(limit_seconds));
  JSON_RPC_Object request;
  const JSON_RPC_Stream_Channel::Recv_Status st =
      channel->recv(request, limit_seconds > 0 ? &limit : nullptr);
  if (st == JSON_RPC_Stream_Channel::RECV_TIMEOUT) {
    ACE_ERROR((LM_ERROR,
               "Servant %s got no whole request within %u seconds (\"servant_request_timeout\"); "
               "it exits.\n",
               o.name.c_str(), limit_seconds));
    return EXIT_NO_REQUEST;
  }
  if (st != JSON_RPC_Stream_Channel::RECV_OK) {
    ACE_ERROR((LM_ERROR, "Servant %s got no request: %s.\n", o.name.c_str(),
               channel->error().c_str()));
    return EXIT_NO_REQUEST;
  }
  if (request.type != JSON_RPC_Object::TYPE_REQUEST)
    return answer_error(*channel, JSON_RPC_E_INVALID_REQUEST, request.id,
                        "Invalid Request: a servant answers one JSON-RPC request.");
  if (!settings_ok)
    return answer_error(*channel, JSON_RPC_E_INTERNAL_ERROR, request.id,
                        "The servant's host settings could not be read: " + settings_error);
  if (!loaded)
    return answer_error(*channel, JSON_RPC_E_INTERNAL_ERROR, request.id,
                        "The servant's services could not be loaded: " + load_error);

  JSON_RPC_Handler* const handler = find_servant_handler(loader, request.method);
  if (handler == nullptr)
    return answer_error(*channel, JSON_RPC_E_METHOD_NOT_FOUND, request.id,
                        "Method not found: no servant handler for '" + request.method + "'.");

  const json_spirit::Value id = request.id;
  JSON_RPC_Object_var obj = make_json_rpc_object(std::move(request));
  if (!obj)
    return answer_error(*channel, JSON_RPC_E_INTERNAL_ERROR, id, "Internal error, out of memory.");
  handler->handle_object(channel, obj);
  if (channel->messages_sent() == 0)
    return answer_error(*channel, JSON_RPC_E_INTERNAL_ERROR, id,
                        "The servant's handler sent no answer.");
  // The answer is out; the services' fini and the wait for their threads follow in the
  // loader's close.
  return EXIT_ANSWERED;
}

} // namespace

int main(int argc, char* argv[])
{
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage_text, stdout);
    return EXIT_ANSWERED;
  }
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fputs(usage_text, stderr);
    return EXIT_USAGE;
  }
  // A write to a closed log pipe or channel fails with EPIPE instead of ending the servant; one
  // past the file-size limit (ulimit -f) fails with EFBIG, and the answer says so. Set here:
  // the agent starts servants with every signal at its default.
  std::signal(SIGPIPE, SIG_IGN);
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "starter: cannot ignore SIGXFSZ: %s\n", std::strerror(errno));
    return EXIT_NO_REQUEST;
  }
  Log_Forwarder forwarder(STDERR_FILENO);

  // A servant does not outlive the agent that waits for it.
  if (o.parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != static_cast<pid_t>(o.parent)) {
      ACE_ERROR((LM_ERROR, "Servant %s: its agent is gone.\n", o.name.c_str()));
      return EXIT_NO_REQUEST;
    }
  }

  struct stat st;
  if (::fstat(o.channel_fd, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    ACE_ERROR((LM_ERROR, "Servant %s: descriptor %d is no channel.\n", o.name.c_str(), o.channel_fd));
    return EXIT_USAGE;
  }
  // Programs the servant runs never get the channel.
  if (enable_fd_cloexec(o.channel_fd) != 0) {
    ACE_ERROR((LM_ERROR, "Servant %s: failed to protect its channel, errno=%d, %m\n",
               o.name.c_str(), errno));
    return EXIT_NO_REQUEST;
  }
  auto channel = std::make_shared<JSON_RPC_Stream_Channel>(o.channel_fd);
  return serve(o, channel);
}
