// fc_main_job [--verbose] [--scenario FILE] --work DIR: the main job against the test world (docs/demo.md).
// Exit 0 only when every restore point proved equal and nothing was left behind; 1 otherwise;
// 2 on a usage error. SIGINT and SIGTERM stop it between steps (a running backup is canceled
// through its job activity) and it still stops every peer it started.
#include "testbed/demo/main_job.h"
#include "testbed/fixtures/log_capture.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Set only by on_stop and handed to Main_Job::run, which reads it between steps; a store into an
// atomic flag is all the handler does.
std::atomic<bool> stop_requested{false};

extern "C" void on_stop(int) { stop_requested.store(true); }

// Cuts a hash to its first 16 characters for the table; a shorter or empty string is printed
// whole.
std::string short_sha(const std::string& sha) { return sha.size() > 16 ? sha.substr(0, 16) : sha; }

} // namespace

int main(int argc, char** argv)
{
  demo::Main_Job_Options options;
  // The default scenario comes from a macro the build defines; a later --scenario replaces it.
  options.scenario = FC_MAIN_JOB_SCENARIO;
  // An unknown word, or --scenario or --work given last with no value, ends in the usage error
  // with exit 2; a repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: fc_main_job [--verbose] [--scenario FILE] --work DIR\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--verbose") == 0)
      options.verbose = true;
    else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc)
      options.scenario = argv[++i];
    else if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
      options.work_dir = argv[++i];
    else {
      std::fprintf(stderr, "usage: fc_main_job [--verbose] [--scenario FILE] --work DIR\n");
      return 2;
    }
  }
  if (options.work_dir.empty()) {
    std::fprintf(stderr, "usage: fc_main_job [--verbose] [--scenario FILE] --work DIR\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with the log, also into a pipe
  // Zeroed, so the mask is empty and no flags such as SA_RESTART are set: a blocking call the
  // signal interrupts returns with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The capture lives until main returns, so every line logged during the run can still be written
  // to plugin.log below.
  testbed::Log_Capture log(!options.verbose);
  demo::Main_Job job(options);
  const bool ok = job.run(stop_requested);

  // The plug-in's log stays in the work folder for reading afterwards.
  const std::string log_file = options.work_dir + "/plugin.log";
  {
    std::ofstream out(log_file);
    for (const testbed::Log_Line& l : log.lines())
      out << l.text;
  }

  // Starts false when the run failed or proved no rows, so an empty proof table never counts as
  // success.
  bool all_equal = ok && !job.rows().empty();
  if (!job.rows().empty()) {
    std::printf("\n%-6s %-12s %-9s %-12s %-16s %10s %10s %7s  %-16s  %-16s  %s\n", "VM", "disk", "kind", "point",
                "restored into", "backed up", "stored", "time", "source sha256", "restored sha256", "result");
    for (const demo::Proof_Row& r : job.rows()) {
      const bool equal = r.source_sha == r.restored_sha;
      all_equal = all_equal && equal;
      std::printf("%-6s %-12s %-9s %-12s %-16s %8.2f M %8.2f M %6.1fs  %-16s  %-16s  %s\n", r.vm.c_str(),
                  r.disk.c_str(), r.kind.c_str(), r.point.c_str(), r.into.c_str(), r.backed_up / 1048576.0,
                  r.stored / 1048576.0, r.seconds, short_sha(r.source_sha).c_str(),
                  short_sha(r.restored_sha).c_str(), equal ? "equal" : "DIFFERENT");
    }
    std::printf("(sizes in MiB; time: the backup for replay rows, the restore otherwise; the sha256 columns "
                "show the first 16 hex digits of the whole disk's hash)\n");
  }
  if (!job.chains().empty()) {
    std::printf("\n%-6s %-12s %-12s %-8s  %-8s  %s\n", "VM", "definition", "point", "set", "run", "chain");
    for (const demo::Chain_Row& c : job.chains())
      std::printf("%-6s %-12s %-12s %-8s  %-8s  %s\n", c.vm.c_str(), c.definition.c_str(), c.point.c_str(),
                  c.set_uuid.substr(0, 8).c_str(), c.run_id.substr(0, 8).c_str(), c.chain.c_str());
    std::printf("(one backup definition for every VM, run once per point; run: the run's own id, under which "
                "its chunk images lie; chain: the points a restore of the point replays, oldest first)\n");
  }
  for (const std::string& s : job.skipped())
    std::printf(s.compare(0, 2, "* ") == 0 ? "%s\n" : "skipped: %s\n", s.c_str());
  for (const std::string& s : job.leftovers())
    std::printf("LEFT BEHIND: %s\n", s.c_str());
  std::printf("the plug-in's log: %s\n", log_file.c_str());
  // A run failure is reported first with its own error; only a run that succeeded is judged on its
  // rows and leftovers.
  if (!ok) {
    std::fprintf(stderr, "main job: FAILED: %s\n", job.error().c_str());
    return 1;
  }
  // With all rows equal but one leftover the message says something was left behind; a differing
  // disk takes precedence in the message, and either way the exit is 1.
  if (!all_equal || !job.leftovers().empty()) {
    std::fprintf(stderr, "main job: FAILED: %s\n",
                 all_equal ? "something was left behind" : "a restored disk differs from its source");
    return 1;
  }
  std::printf("main job: every restore point is equal to its source; nothing left behind\n");
  return 0;
}
