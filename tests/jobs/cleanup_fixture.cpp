/*
 * Kills a restore while it is writing and inspects what it leaves behind. slow_writes puts a write
 * delay on both CNA servers so the restore stays in its write phase long enough to be caught.
 * resource_asked_for detects that phase by scanning the VRM request log for a backup-resource POST
 * on one of the VM's volumes. kill_while_writing combines the two: it SIGKILLs the agent host,
 * waits for its servants to die, then lifts the delay. The alert helpers read the alerts array of
 * a run-job summary.
 */
#include "cleanup_fixture.h"

#include "platform/json/json_dump.h"
#include "testbed/cna_server/cna_faults.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace jobs_test {

void Restore_Cleanup_Test::slow_writes(int ms)
{
  // Each server's faults are cleared first, so a second call replaces the delay instead of
  // stacking it, and a call with 0 leaves both servers clean.
  for (bool tls : {false, true}) {
    world().cna(tls).faults().clear();
    if (ms == 0)
      continue;
    std::string why;
    const std::optional<testbed::cna::Fault> f =
        testbed::cna::parse_fault("op=write,kind=delay,value=" + std::to_string(ms) + ",count=0", why);
    ASSERT_TRUE(f) << why;
    world().cna(tls).faults().add(*f);
  }
}

bool Restore_Cleanup_Test::resource_asked_for(const std::string& vm_name)
{
  const json_spirit::Object vm = vm_named(vm_name);
  // A VM the simulator does not know (yet) gives an empty object, so nothing can have been asked
  // for on its volumes.
  if (vm.empty())
    return false;
  for (const json_spirit::Value& r : world().vrm().requests())
    for (const json_spirit::Value& id : vm.at("volumes").get_array())
      if (text(r, "method") == "POST" && text(r, "path").find("/volumes/" + id.get_str() + "/") != std::string::npos &&
          text(r, "path").find("backupresources") != std::string::npos)
        return true;
  return false;
}

void Restore_Cleanup_Test::wait_for_no_servant()
{
  for (int i = 0; i < 1200 && !live_servants().empty(); ++i)  // 30 s: a hang guard only
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(live_servants().empty()) << "a servant outlived its killed host";
}

std::string Restore_Cleanup_Test::kill_while_writing(const std::string& definition_path,
                                                     const std::string& vm_name)
{
  slow_writes(1500);
  // Clearing the VRM log first keeps requests from earlier runs from counting as this restore's
  // writes.
  world().vrm().clear_log();
  {
    Agent_Run run({"run-job", definition_path});
    bool writing = false;
    for (int i = 0; i < 2400 && !writing; ++i) {  // 60 s: a hang guard only
      writing = resource_asked_for(vm_name);
      if (!writing)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(writing) << "the restore of " << vm_name << " never began\n" << run.report();
    ::kill(run.pid(), SIGKILL);
    run.wait(60);
    wait_for_no_servant();
  }
  // The delay is lifted only after every servant is gone, so later runs go at normal speed.
  slow_writes(0);
  return text(json_spirit::Value(vm_named(vm_name)), "uri");
}

int Restore_Cleanup_Test::alerts_naming(const json_spirit::Value& summary, const std::string& what)
{
  int n = 0;
  for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array())
    if (json_spirit::write(a.get_obj().at("params")).find(what) != std::string::npos)
      ++n;
  return n;
}

std::string Restore_Cleanup_Test::alerts_text(const json_spirit::Value& summary)
{
  return json_spirit::write(summary.get_obj().at("alerts"));
}

} // namespace jobs_test
