// fc_demo [--verbose] [--scenario FILE]: the plug-in's VRM and CNA code against the test peers,
// then the test world with the host settings naming its backup-server fake, one line per step.
// Exit 0 when every step passed, 1 on a failure (the plug-in's log follows on stderr), 2 on a
// usage error. --verbose prints the plug-in's log as it goes.
#include "testbed/demo/demo.h"
#include "testbed/demo/world_demo.h"
#include "testbed/fixtures/log_capture.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
  bool verbose = false;
  std::string scenario = testbed::Vrm_Sim_Process::basic_scenario();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
      scenario = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fc_demo [--verbose] [--scenario FILE]\n");
      return 2;
    }
  }
  // A peer that closes its end must fail a send, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  testbed::Log_Capture log(!verbose);
  bool ok = false;
  std::string error;
  {
    demo::Demo run(scenario);
    ok = run.run();
    error = run.error();
  }  // a failed run cleans up here, still logging into the capture
  if (ok) {
    demo::World_Demo world;
    ok = world.run();
    error = world.error();
  }
  if (ok) {
    std::printf("demo: all steps passed\n");
    return 0;
  }
  std::fprintf(stderr, "demo: FAILED: %s\n", error.c_str());
  if (!verbose) {
    std::fprintf(stderr, "demo: the plug-in's log:\n");
    for (const testbed::Log_Line& l : log.lines())
      std::fprintf(stderr, "  %s", l.text.c_str());
  }
  return 1;
}
