// Backup jobs through the agent host and real servant processes against the test world: every
// VM once with its set, progress and history; one VM's snapshot refused; a cancel mid-run.
#include "job_world.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/catalog/catalog_db.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/job_activity.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include "testbed/fixtures/scratch_root.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace jobs_test {
namespace {

namespace fc = fusioncompute;

// Copies the VM's progress record for the given job definition. When the open fails, the failure
// is recorded and a value-initialized record is returned, so callers that compare its state see
// the default rather than reading through an empty handle.
fc::VM_Progress_Info progress(const std::string& def_id, const std::string& vm_uuid)
{
  fc::VM_Progress_Info out{};
  fc::VM_Progress_Info_Handle h;
  EXPECT_EQ(h.open(def_id.c_str(), vm_uuid.c_str(), false, true, 0750), 0) << vm_uuid;
  if (h)
    out = *h.get();
  return out;
}

// Returns -1 when the key is missing or not an integer. A size compared against it then fails
// instead of quietly matching zero.
long long number(const json_spirit::Object& o, const char* key)
{
  const json_spirit::Value* const v = json_spirit::object_get_value(o, key);
  return v != nullptr && v->type() == json_spirit::int_type ? v->get_int64() : -1;
}

// False when the key is missing or not a boolean. So EXPECT_TRUE on an absent field fails, while
// EXPECT_FALSE passes.
bool flag(const json_spirit::Object& o, const char* key)
{
  const json_spirit::Value* const v = json_spirit::object_get_value(o, key);
  return v != nullptr && v->type() == json_spirit::bool_type && v->get_bool();
}

// Empty when the value is not an object or the key is absent. The object check avoids calling
// get_obj on another type.
std::string text(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return std::string();
  return json_spirit::object_get_or_default(v.get_obj(), key, "");
}

// The line of the final table that starts with the VM's name.
std::string table_line(const std::string& out, const std::string& name)
{
  // Only a match at offset 0 or right after a newline counts, so a name quoted inside another line
  // is skipped. For example, in "x vm-a\nvm-a ok" the hit at 2 follows a space, and the hit at 7
  // returns "vm-a ok". On a last line with no newline, find gives npos; substr clamps the length,
  // so the rest of the text is returned.
  std::size_t at = 0;
  while ((at = out.find(name, at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n')
      return out.substr(at, out.find('\n', at) - at);
    // Moving past the whole name keeps the next find from landing on the same spot.
    at += name.size();
  }
  return std::string();
}

// Fixture over the job world, adding a check of stored images against the simulated disks and a
// helper that runs one job.
class Backup_Job_Test : public Job_World_Test {
protected:
  // Every stored range of the set's images equals the disk it came from (the VMs are not
  // written after the backup), and the ranges the scenario wrote are stored.
  void expect_images_match_disks(const FusionCompute_Backup_Set& set)
  {
    for (const FusionCompute_Backup_Set::Volume& vol : set.volumes) {
      // The disk is named by the text after the urn's last ':'. For example, "a:b:vol-7" gives
      // "vol-7". With no ':', rfind gives npos, npos + 1 wraps to 0, and the whole urn is used.
      const std::string volume = vol.urn.substr(vol.urn.rfind(':') + 1);
      std::uint64_t stored = 0;
      // Only pieces whose object is this volume's uuid belong to it; a volume can span several
      // pieces.
      for (const Backup_Piece& p : set.pieces) {
        if (p.object != vol.uuid)
          continue;
        // Each piece is read through a fresh client connected to the pool directory, at the set's
        // uri joined with the piece's path.
        Client_IO_Ex io;
        ASSERT_TRUE(io.connect(pool_dir_, Client_IO_Base::Options()) &&
                    io.open(set.uri + "/" + p.path, Client_IO::OPEN_READ, 0, 0))
            << io.error_text();
        // The callback gets each stored range with its offset into the disk. It compares the bytes
        // with the same range read from the world's disk, and it adds the length to the volume's
        // stored total. It returns true for every block. The last argument is 2 << 20, that is
        // 2097152.
        const bool ok = Image_Block_Reader::read_blocks_align(
            io,
            [&](const char* buf, std::uint64_t len, std::int64_t off) {
              std::string disk;
              EXPECT_TRUE(world().read_disk(volume, static_cast<std::uint64_t>(off), len, disk));
              EXPECT_TRUE(disk == std::string(buf, len)) << volume << " at " << off << " differs";
              stored += len;
              return true;
            },
            2 << 20);
        EXPECT_TRUE(ok) << io.error_text();
        io.close();
      }
      // A volume whose pieces stored no bytes, or that has no pieces at all, fails here.
      EXPECT_GT(stored, 0u) << volume << ": nothing stored";
    }
  }

  // Runs the definition to its end, records a mismatch of the exit code along with the run's
  // report, and returns the run's summary.
  json_spirit::Value run_job(const std::string& def, int want_exit, Agent_Run** keep = nullptr)
  {
    Agent_Run run({"run-job", def});
    const int rc = run.wait();
    EXPECT_EQ(rc, want_exit) << run.report();
    (void)keep;
    return run.summary();
  }
};

TEST_F(Backup_Job_Test, a_cluster_and_one_of_its_vms_back_up_every_vm_once)
{
  // The cluster already holds vm-alpha, so naming it again must not back it up twice. The checks
  // below expect three VMs, not four.
  const std::string source = R"({"id": "res-all", "entries": [
      {"type": "Cluster", "name": "cluster-1", "url": ")" + url("/clusters/c1") + R"("},
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("}]})";
  const std::string def = definition("backup-all", "backup", source, R"({"channels": 4})");
  Agent_Run run({"run-job", def});
  ASSERT_EQ(run.wait(), 0) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "succeeded");
  EXPECT_NE(run.err().find("FusionCompute VM backup result (succeeded/total): 3/3."),
            std::string::npos);

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  // One history per VM: alpha, beta and gamma, each once.
  ASSERT_EQ(h.size(), 3u);
  // These per-VM totals are summed so they can be compared below with the job activity's totals.
  long long size = 0, set_size = 0, storaged = 0;
  for (const char* uuid : {ALPHA, BETA, GAMMA}) {
    SCOPED_TRACE(uuid);
    ASSERT_EQ(h.count(uuid), 1u);
    const json_spirit::Object& vm = h.at(uuid);
    EXPECT_TRUE(flag(vm, "succeed"));
    size += number(vm, "size");
    set_size += number(vm, "set_size");
    storaged += number(vm, "storaged_size");

    const std::vector<FusionCompute_Backup_Set> sets = sets_of(uuid, "res-all");
    ASSERT_EQ(sets.size(), 1u) << "one set per VM";
    // The stored set must carry the same sizes as the VM's history entry.
    EXPECT_EQ(sets[0].size, number(vm, "set_size"));
    EXPECT_EQ(sets[0].source_size, number(vm, "size"));
    expect_images_match_disks(sets[0]);

    const fc::VM_Progress_Info p = progress("backup-all", uuid);
    EXPECT_EQ(p.state, VM_Job_Progress::STATE_COMPLETED);
    // A completed VM has processed all its bytes and all its volumes, and it had at least one
    // volume.
    EXPECT_EQ(p.processed_size, p.total_size);
    EXPECT_EQ(p.processed_volume, p.total_volume);
    EXPECT_GT(p.total_volume, 0);
  }
  Job_Activity_Map act;
  ASSERT_EQ(act.open("backup-all", JOB_DEFINITION_NONE, false), 0);
  // The job's activity totals must equal the sum over the three VM histories.
  EXPECT_EQ(static_cast<long long>(act->size), size);
  EXPECT_EQ(static_cast<long long>(act->set_size), set_size);
  EXPECT_EQ(static_cast<long long>(act->set_storage_size), storaged);
  EXPECT_GT(set_size, 0);

  // The table at the end names each VM with its result.
  for (const char* name : {"vm-alpha", "vm-beta", "vm-gamma"})
    EXPECT_NE(table_line(run.out(), name).find("succeeded"), std::string::npos) << run.out();
  // Not a terminal: no progress redraws.
  EXPECT_EQ(run.out().find('\r'), std::string::npos);
  EXPECT_EQ(run.out().find("\x1b["), std::string::npos);
  // No servant process may outlive the job.
  EXPECT_TRUE(live_servants().empty());
  EXPECT_TRUE(sim_state().at("snapshots").get_array().empty()) << "a full backup keeps no snapshot";
  // The simulated VRM must hold no leftover resources after the job.
  EXPECT_TRUE(sim_state().at("resources").get_array().empty());
}

TEST_F(Backup_Job_Test, a_refused_snapshot_fails_its_vm_only)
{
  // Every snapshot POST for i-00000002 answers HTTP 500, so only vm-beta's servant fails.
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "error", "method": "POST", "path": "/vms/i-00000002/snapshots$", "count": 0,
          "http_status": 500, "error_code": "10300999", "error_des": "injected"})"));
  // The count is taken before the run, so the scan below looks only at alerts this job raised.
  const std::size_t alerts_before = world().backupd().alerts().size();
  const std::string source = R"({"id": "res-fault", "entries": [
      {"type": "Cluster", "name": "cluster-1", "url": ")" + url("/clusters/c1") + R"("}]})";
  const std::string def = definition("backup-fault", "backup", source, "{}");
  Agent_Run run({"run-job", def});
  // One failed VM makes the whole job exit 1, while the other two still finish.
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed");
  EXPECT_NE(run.err().find("FusionCompute VM backup result (succeeded/total): 2/3."),
            std::string::npos);

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_FALSE(flag(h.at(BETA), "succeed"));
  EXPECT_NE(table_line(run.out(), "vm-beta").find("failed"), std::string::npos) << run.out();
  // A failed VM reports a set size of 0, and no set is kept for it.
  EXPECT_EQ(number(h.at(BETA), "set_size"), 0);
  EXPECT_TRUE(flag(h.at(ALPHA), "succeed"));
  EXPECT_TRUE(flag(h.at(GAMMA), "succeed"));
  EXPECT_TRUE(sets_of(BETA, "res-fault").empty());
  EXPECT_EQ(sets_of(ALPHA, "res-fault").size(), 1u);
  EXPECT_EQ(sets_of(GAMMA, "res-fault").size(), 1u);
  // Its servant failed before its disks started: its file never left pending.
  EXPECT_NE(progress("backup-fault", BETA).state, VM_Job_Progress::STATE_COMPLETED);

  // The snapshot alert of vm-beta reached the backup server.
  bool found = false;
  const std::vector<json_spirit::Value> alerts = world().backupd().alerts();
  for (std::size_t i = alerts_before; i < alerts.size(); ++i) {
    const json_spirit::Object& a = alerts[i].get_obj();
    const json_spirit::Value* const id = json_spirit::object_get_value(a, "error_id");
    const json_spirit::Value* const params = json_spirit::object_get_value(a, "params");
    // An alert matches when its error id equals this fixed value and its params mention vm-beta.
    if (id != nullptr && id->get_uint64() == 0x7000003220000001ull && params != nullptr &&
        json_spirit::write(*params).find("vm-beta") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << "no snapshot alert for vm-beta";
  EXPECT_TRUE(live_servants().empty());
}

// A VM of the source that VRM will not load is not backed up: the job says so in its result
// line and outcome, not only in an alert.
TEST_F(Backup_Job_Test, a_vm_that_cannot_be_loaded_fails_the_job)
{
  // Loading i-00000002 fails, so vm-beta never gets a history entry. The result line still counts
  // it in the total of 3.
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "error", "method": "GET", "path": "/vms/i-00000002$", "count": 0,
          "http_status": 500, "error_code": "10300999", "error_des": "injected"})"));
  const std::string source = R"({"id": "res-unloadable", "entries": [
      {"type": "Cluster", "name": "cluster-1", "url": ")" + url("/clusters/c1") + R"("}]})";
  Agent_Run run({"run-job", definition("backup-unloadable", "backup", source, "{}")});
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "failed");
  EXPECT_NE(run.err().find("FusionCompute VM backup result (succeeded/total): 2/3."),
            std::string::npos)
      << run.report();

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  EXPECT_EQ(h.count(BETA), 0u);
  for (const char* uuid : {ALPHA, GAMMA}) {
    SCOPED_TRACE(uuid);
    ASSERT_EQ(h.count(uuid), 1u);
    EXPECT_TRUE(flag(h.at(uuid), "succeed"));
    EXPECT_EQ(sets_of(uuid, "res-unloadable").size(), 1u);
  }
  EXPECT_TRUE(sets_of(BETA, "res-unloadable").empty());
  // The alert stays: level 7, "failed to load VM".
  bool alert = false;
  // At least one of the summary's alerts must carry code 3.
  for (const json_spirit::Value& a : summary.get_obj().at("alerts").get_array())
    if (a.get_obj().at("code").get_int64() == 3)
      alert = true;
  EXPECT_TRUE(alert) << run.out();
  EXPECT_TRUE(live_servants().empty());
}

TEST_F(Backup_Job_Test, a_cancel_mid_run_leaves_nothing_behind)
{
  // Every disk read is slow, one VM at a time: the job is still busy when it is canceled.
  ASSERT_TRUE(world().vrm().add_fault(
      R"({"action": "delay", "path": "/snapshots", "delay_ms": 1500, "count": 0})"));
  const std::string source = R"({"id": "res-cancel", "entries": [
      {"type": "Cluster", "name": "cluster-1", "url": ")" + url("/clusters/c1") + R"("}]})";
  const std::string def =
      definition("backup-cancel", "backup", source, R"({"parallel_vms": 1, "parallel_vms_per_host": 1})");
  Agent_Run run({"run-job", def});

  // Wait until the first VM's servant has started (its progress file shows it running).
  bool started = false;
  // Folder that holds one progress file per VM of this job definition, named by the VM's uuid.
  const std::string folder =
      testbed::Scratch_Root_Environment::dir() + "/var/opt/varnel/orbane3/agent/act/fusioncompute/backup-cancel/";
  // Polls up to 1200 times at 50 ms, which is about 60 s, until some VM's progress state is no
  // longer 0.
  for (int i = 0; i < 1200 && !started; ++i) {
    for (const char* uuid : {ALPHA, BETA, GAMMA}) {
      fc::VM_Progress_Info_Handle h;
      // The handle is opened only once the file exists. A nonzero state shows that the servant has
      // begun.
      if (std::filesystem::exists(folder + uuid) &&
          h.open("backup-cancel", uuid, false, true, 0750) == 0 && h->load().state != 0)
        started = true;
    }
    if (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(started) << "hang: no VM started\n" << run.report();
  // The cancel is a separate agent run for the same definition name, and it must itself exit 0.
  Agent_Run cancel({"cancel-job", "backup-cancel"});
  ASSERT_EQ(cancel.wait(60), 0) << cancel.report();

  // A canceled job exits 1, and its outcome is "canceled", not "failed".
  ASSERT_EQ(run.wait(), 1) << run.report();
  const json_spirit::Value summary = run.summary();
  EXPECT_EQ(text(summary, "outcome"), "canceled");
  EXPECT_TRUE(live_servants().empty()) << "a servant outlived its job";

  const std::map<std::string, json_spirit::Object> h = histories(summary);
  // Counts VMs that did not reach COMPLETED; each must have no set and no successful history.
  int unfinished = 0;
  for (const char* uuid : {ALPHA, BETA, GAMMA}) {
    SCOPED_TRACE(uuid);
    const bool done = progress("backup-cancel", uuid).state == VM_Job_Progress::STATE_COMPLETED;
    if (!done) {
      ++unfinished;
      EXPECT_TRUE(sets_of(uuid, "res-cancel").empty()) << "a set of an unfinished VM";
      EXPECT_FALSE(h.count(uuid) != 0 && flag(h.at(uuid), "succeed"));
    }
  }
  // At least one unfinished VM shows that the cancel landed before the job could finish.
  EXPECT_GT(unfinished, 0);
  const json_spirit::Object state = sim_state();
  // The cancel must remove every snapshot and resource the job made on the simulated VRM.
  EXPECT_TRUE(state.at("snapshots").get_array().empty()) << json_spirit::write(state.at("snapshots"));
  EXPECT_TRUE(state.at("resources").get_array().empty()) << json_spirit::write(state.at("resources"));
}

// A VM's progress file that is no regular file (a FIFO or a folder planted at its name) fails the
// backup before any servant starts, and the VM's alert says what is wrong with it, where the
// errno's text ("Invalid argument", "Is a directory") would not.
TEST_F(Backup_Job_Test, a_progress_file_of_the_wrong_kind_is_named_in_the_alert)
{
  const std::string source = R"({"id": "res-kind", "entries": [
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("}]})";
  // The two cases plant a FIFO or a folder at the progress file's path.
  const struct {
    const char* what;
    const char* def;
    bool fifo;  // else a folder
  } cases[] = {
      {"a FIFO", "backup-fifo-progress", true},
      {"a folder", "backup-folder-progress", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = testbed::Scratch_Root_Environment::dir() +
                               "/var/opt/varnel/orbane3/agent/act/fusioncompute/" + c.def;
    // The job's progress folder is made before the run, so the planted entry sits at the exact
    // path of vm-alpha's progress file.
    std::filesystem::create_directories(folder);
    const std::string planted = folder + "/" + ALPHA;
    if (c.fifo)
      ASSERT_EQ(::mkfifo(planted.c_str(), 0640), 0);
    else
      ASSERT_TRUE(std::filesystem::create_directory(planted));
    // Clearing the request log limits the check below to this run's requests.
    world().vrm().clear_log();
    Agent_Run run({"run-job", definition(c.def, "backup", source, "{}")});
    ASSERT_EQ(run.wait(), 1) << run.report();
    const json_spirit::Value summary = run.summary();
    EXPECT_EQ(text(summary, "outcome"), "failed");
    const json_spirit::Array& alerts = summary.get_obj().at("alerts").get_array();
    // Exactly one alert is expected: the one for vm-alpha's progress record.
    ASSERT_EQ(alerts.size(), 1u) << json_spirit::write(summary);
    const std::string alert = json_spirit::write(alerts.front());
    EXPECT_NE(alert.find("vm-alpha"), std::string::npos) << alert;
    EXPECT_NE(alert.find("its progress record cannot be made"), std::string::npos) << alert;
    EXPECT_NE(alert.find("it is not a regular file"), std::string::npos) << alert;
    // The alert must give the file-kind reason instead of the errno text that the failed open
    // would produce.
    for (const char* errno_text : {"Invalid argument", "Is a directory"})
      EXPECT_EQ(alert.find(errno_text), std::string::npos) << alert;
    EXPECT_NE(text(summary, "message").find("it is not a regular file"), std::string::npos)
        << json_spirit::write(summary);
    // Nothing made on VRM's side: no servant ran.
    for (const json_spirit::Value& r : world().vrm().requests())
      EXPECT_EQ(text(r, "method") == "POST" && text(r, "path") != "/service/session", false)
          << text(r, "path");
    EXPECT_TRUE(live_servants().empty());
  }
}

} // namespace
} // namespace jobs_test
