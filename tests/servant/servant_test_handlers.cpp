// The servant handler of the servant layer's tests, loaded by real starter processes. The
// request's params choose what it does ("mode"):
//   echo      answers its params
//   sleep     logs "sleep-started", sleeps "ms"; with "job" it watches that job's activity
//             and answers {"canceled": true} once the job is canceling; "ignore_term" ignores
//             SIGTERM
//   exit      exits with "status" without an answer
//   crash     aborts
//   code      answers {"code": params.code}; with "fail_first" and "counter" (a file) it
//             answers 2 for the first fail_first attempts, then 0
//   garbage   writes a frame that is not JSON to its channel, exits
//   oversize  writes a frame header announcing 4 GiB, exits
//   env       answers its environment, descriptors and process group
//   log       writes log lines of several priorities and a raw line, answers {}
//   count     counts running servants (all, and per "owner") in files of "dir" under a lock,
//             keeps the highest counts seen, sleeps "ms", answers {}
//   spawn     starts a helper process that sleeps, answers {"child": pid}
#include "backup/job/service_factory.h"
#include "platform/job/job_activity.h"
#include "platform/jsonrpc/json_rpc_handler.h"
#include "platform/servant/servant.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string get_str(const json_spirit::Object& o, const char* key)
{
  std::string v;
  json_spirit::object_get(o, key, v);
  return v;
}

int get_int(const json_spirit::Object& o, const char* key, int dflt = 0)
{
  int v = dflt;
  json_spirit::object_get(o, key, v);
  return v;
}

long read_long(const std::string& path)
{
  std::ifstream in(path);
  long v = 0;
  in >> v;
  return v;
}

void write_long(const std::string& path, long v)
{
  std::ofstream(path, std::ios::trunc) << v;
}

// Adds `delta` to the counter files of the running servants and keeps the highest values.
void count_running(const std::string& dir, const std::string& owner, int delta)
{
  const int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    std::abort();
  for (const std::string& key : {std::string("all"), "owner-" + owner}) {
    const long now = read_long(dir + "/running-" + key) + delta;
    write_long(dir + "/running-" + key, now);
    if (now > read_long(dir + "/max-" + key))
      write_long(dir + "/max-" + key, now);
  }
  ::close(lock);
}

void raw_write(const char* data, std::size_t len)
{
  while (len > 0) {
    const ssize_t w = ::write(Servant::CHANNEL_FD, data, len);
    if (w <= 0)
      return;
    data += w;
    len -= static_cast<std::size_t>(w);
  }
}

json_spirit::Value environment_report()
{
  json_spirit::Object r;
  for (const char* name : {"LD_LIBRARY_PATH", "FC_ROOT_DIR", "ACE_DEBUG", "FC_TEST_MARK",
                           "FC_HOST_SETTINGS"}) {
    const char* const v = std::getenv(name);
    if (v != nullptr)
      r[name] = v;
  }
  json_spirit::Object fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      fds[e->d_name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }
    ::closedir(d);
  }
  r["fds"] = fds;
  r["pid"] = static_cast<int>(::getpid());
  r["pgid"] = static_cast<int>(::getpgrp());
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr)
    r["cwd"] = cwd;
  return r;
}

class Servant_Test_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override
  {
    if (obj->params.type() != json_spirit::obj_type)
      return channel->send_error(JSON_RPC_E_INVALID_PARAMS, obj->id, "params", json_spirit::Value());
    const json_spirit::Object& p = obj->params.get_obj();
    const std::string mode = get_str(p, "mode");
    JSON_RPC_Response response(*obj);
    json_spirit::Object result;

    if (mode == "echo") {
      response.result = obj->params;
      return channel->send(response);
    }
    if (mode == "sleep") {
      if (get_int(p, "ignore_term") != 0)
        std::signal(SIGTERM, SIG_IGN);
      const std::string job = get_str(p, "job");
      Job_Activity_Map act;
      if (!job.empty() && act.open(job, JOB_DEFINITION_NONE, false) != 0)
        return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, obj->id, "no activity", json_spirit::Value());
      ACE_DEBUG((LM_INFO, "sleep-started\n"));
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(get_int(p, "ms"));
      while (std::chrono::steady_clock::now() < end) {
        if (act && act->state.load() == JOB_STATE_CANCELING) {
          result["canceled"] = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      response.result = result;
      return channel->send(response);
    }
    if (mode == "exit")
      ::_exit(get_int(p, "status"));
    if (mode == "crash")
      std::abort();
    if (mode == "code") {
      int code = get_int(p, "code");
      const std::string counter = get_str(p, "counter");
      if (!counter.empty()) {
        const long seen = read_long(counter);
        write_long(counter, seen + 1);
        code = seen < get_int(p, "fail_first") ? 2 : 0;
      }
      result["code"] = code;
      response.result = result;
      return channel->send(response);
    }
    if (mode == "garbage") {
      const char frame[] = "\0\0\0\x05hello";
      raw_write(frame, sizeof frame - 1);
      ::_exit(0);
    }
    if (mode == "oversize") {
      const char header[] = "\xff\xff\xff\xff";
      raw_write(header, 4);
      // Hold the channel open: the agent must refuse the frame, not wait for its bytes.
      std::this_thread::sleep_for(std::chrono::seconds(60));
      ::_exit(0);
    }
    if (mode == "env") {
      response.result = environment_report();
      return channel->send(response);
    }
    if (mode == "log") {
      ACE_ERROR((LM_ERROR, "servant-error-line %d\n", 1));
      ACE_DEBUG((LM_INFO, "servant-info-line\nservant-second-line\n"));
      std::fprintf(stdout, "raw-line\n");
      std::fflush(stdout);
      response.result = json_spirit::Object();
      return channel->send(response);
    }
    if (mode == "count") {
      const std::string dir = get_str(p, "dir");
      const std::string owner = get_str(p, "owner");
      count_running(dir, owner, +1);
      std::this_thread::sleep_for(std::chrono::milliseconds(get_int(p, "ms")));
      count_running(dir, owner, -1);
      response.result = json_spirit::Object();
      return channel->send(response);
    }
    if (mode == "spawn") {
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      result["child"] = static_cast<int>(child);
      response.result = result;
      return channel->send(response);
    }
    return channel->send_error(JSON_RPC_E_INVALID_PARAMS, obj->id, "unknown mode", json_spirit::Value());
  }
};

} // namespace

FUSIONCOMPUTE_EXPORT void _gobble_Servant_Test_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

FUSIONCOMPUTE_EXPORT JSON_RPC_Handler* _make_Servant_Test_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<Servant_Test_Handler, JSON_RPC_Handler>(gobbler,
                                                                     &_gobble_Servant_Test_Handler);
}
