// A symbolic link planted as a folder of the agent's state folder ("vms/<uuid>", its "runs",
// "rate", "catalog"): whatever goes through it is refused with an error that names the link (up
// to the message a job gives), and the folder
// it points at, with files named as the agent would write or remove them there, is left byte for
// byte as it was, with no file added.
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/job/restore_catalog.h"
#include "platform/client_io/rate_budget.h"
#include "platform/runtime/state_folder.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace fusioncompute;
namespace fs = std::filesystem;

// Every file below `dir` (relative path to bytes), links included as their target text.
std::map<std::string, std::string> tree_of(const std::string& dir)
{
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "<folder>";
    else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

void write(const std::string& path, const std::string& bytes)
{
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Step {
  const char* what;
  std::function<bool()> run;  // true when the step succeeded
};

TEST(State_Links, a_link_planted_as_a_folder_is_refused_and_what_it_points_at_is_kept)
{
  struct Case {
    const char* what;
    const char* planted;  // below the state root, "<uuid>" replaced
    // What the outside folder holds: files named as the agent would use them there.
    std::vector<std::pair<const char*, const char*>> outside;
    bool vm;    // the VM's lock, mark and records go through the link
    bool runs;  // the VM's records go through it
    bool rate;  // the rate budget goes through it
    bool catalog = false;  // the catalog goes through it
  } cases[] = {
      {"the VM's folder", "fusioncompute/vms/<uuid>",
       {{"lock", "job-outside\n"},
        {"restored", "a mark of someone else's\n"},
        {"runs/r-cut", "job\tj\n+\tsnapshot\t/s/1\t\n+\tresou"},
        {"runs/r-empty", ""}},
       true, true, false},
      {"the VM's runs folder", "fusioncompute/vms/<uuid>/runs",
       {{"r-cut", "job\tj\n+\tsnapshot\t/s/1\t\n+\tresou"}, {"r-empty", ""}, {".r-left", ""}},
       false, true, false},
      {"the rate budget folder", "rate",
       {{"job-links.dest", "a record of someone else's\n"}, {"other", "keep\n"}}, false, false, true},
      {"the catalog folder", "catalog", {{"catalog.db", "someone else's database\n"}, {"catalog.db.lock", ""}},
       false, false, false, true},
  };
  const std::string root = State_Folder::root();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "vm-links-" + std::to_string(++n);
    std::string planted = root + "/" + c.planted;
    const std::size_t at = planted.find("<uuid>");
    if (at != std::string::npos)
      planted.replace(at, 6, uuid);
    const std::string outside = testbed::Scratch_Root_Environment::dir() + "/outside-" +
                                std::to_string(n);
    for (const auto& f : c.outside)
      write(outside + "/" + f.first, f.second);
    fs::create_directories(fs::path(planted).parent_path());
    fs::remove_all(planted);
    ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
    const std::map<std::string, std::string> before = tree_of(outside);

    const std::vector<Step> steps = {
        {"a run record is made",
         [&] {
           Run_Journal j;
           const bool ok = j.open(uuid, "job-links", "vrm-a:7443", "S1");
           j.close();
           return ok;
         }},
        {"left records are taken and closed",
         [&] {
           std::vector<std::unique_ptr<Run_Journal>> left = Run_Journal::left_runs(uuid);
           for (std::unique_ptr<Run_Journal>& j : left)
             j->close();
           return !left.empty();
         }},
        {"the VM is locked", [&] { return VM_Lock().acquire(uuid, "job-links", 0); }},
        {"the VM is marked restored", [&] { return mark_restored(uuid, "job-links"); }},
        {"the rate budget is opened",
         [&] {
           std::string error;
           const bool ok = client_io::Rate_Budget::shared("job-links", "dest", "run-1", error) != nullptr;
           if (!ok)
             ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
           return ok;
         }},
        {"a restore looks its set up in the catalog",
         [&] {
           FusionCompute_Backup_Set bset;
           std::string why;  // what the job's message says
           const bool ok = get_catalog("res-links", uuid, std::string(), nullptr, bset, &why);
           if (!ok)
             ACE_ERROR((LM_ERROR, "%s.\n", why.c_str()));
           return ok;
         }},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      const std::string step = s.what;
      const bool through = step.find("rate") != std::string::npos      ? c.rate
                           : step.find("record") != std::string::npos  ? c.runs
                           : step.find("catalog") != std::string::npos ? c.catalog
                                                                        : c.vm;
      testbed::Log_Capture log;
      const bool ok = s.run();
      if (!through)
        continue;
      EXPECT_FALSE(ok);
      const std::string refusal = "Refused the folder '" + planted + "': it is a symbolic link";
      EXPECT_TRUE(log.contains(LM_ERROR, refusal)) << refusal;
      EXPECT_EQ(tree_of(outside), before);
    }
    if (c.runs) {
      // The records through the link are not read, and the look says so: not a VM without records.
      EXPECT_EQ(Run_Journal::look(uuid).unread.size(), 1u);
    }
    if (c.vm) {
      // A mark outside is no mark, and a link where the folder should be proves no absence either.
      std::string why;
      EXPECT_EQ(look_up_restored_mark(uuid, why), Restored_Mark::unknown) << why;
    }
    EXPECT_EQ(tree_of(outside), before);
    fs::remove(planted);  // later tests of this program get the real folder again
  }
}

} // namespace
