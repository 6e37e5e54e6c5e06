// The cost of one servant round trip: start the starter, load its svc.conf, send one request,
// read the answer, reap the process. Each repetition is one round trip, so the reported median
// is the median of single runs.
//
//   cmake --build build --target bench_servant && build/bench/servant/bench_servant
#include "platform/servant/servant_process.h"
#include "platform/servant/servant_task_scheduler.h"

#include <ace/Log_Msg.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr int RUNS = 100;

json_spirit::Object echo_params(std::size_t payload)
{
  return json_spirit::Object{{"mode", "echo"}, {"payload", std::string(payload, 'x')}};
}

void BM_Servant_Round_Trip(benchmark::State& state)
{
  Servant servant;
  servant.reset(FC_BENCH_STARTER, FC_BENCH_SVC_CONF, nullptr, nullptr, "bench");
  const JSON_RPC_Object request = JSON_RPC_Object::request(
      1, "servant.test", echo_params(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    const JSON_RPC_Object answer = Servant_Process::run(servant, request, nullptr);
    if (answer.type != JSON_RPC_Object::TYPE_RESPONSE) {
      state.SkipWithError(answer.errmsg.c_str());
      break;
    }
  }
}
BENCHMARK(BM_Servant_Round_Trip)
    ->Arg(256)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(RUNS)
    ->ReportAggregatesOnly(true);

// The same through the scheduler: one task, one servant thread, start-up and result callbacks.
void BM_Scheduler_One_Task(benchmark::State& state)
{
  for (auto _ : state) {
    Servant_Task_Scheduler s("servant.test", 1024);
    s.register_stop_callback([] { return false; });
    s.enqueue_task(echo_params(256), "owner", 0, "bench", nullptr);
    bool ok = false;
    s.activate(
        1,
        [](Servant& servant, const json_spirit::Object&) {
          return servant.reset(FC_BENCH_STARTER, FC_BENCH_SVC_CONF, nullptr, nullptr, "bench") == 0;
        },
        [&ok](JSON_RPC_Object_var r) {
          ok = r->type == JSON_RPC_Object::TYPE_RESPONSE;
          return 0;
        });
    s.wait();
    if (!ok) {
      state.SkipWithError("the servant did not answer");
      break;
    }
  }
}
BENCHMARK(BM_Scheduler_One_Task)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(RUNS)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
  // The servants' fixed paths land in a scratch folder, not below /.
  char tmpl[] = "/tmp/fc-bench-servant-XXXXXX";
  const char* const root = ::mkdtemp(tmpl);
  if (root == nullptr)
    return 1;
  ::setenv("FC_ROOT_DIR", root, 1);
  // Keep the per-run log lines out of the report.
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                             ACE_Log_Msg::PROCESS);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::rmdir(root);
  return 0;
}
