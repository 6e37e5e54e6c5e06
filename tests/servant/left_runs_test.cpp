// What later runs do with the VMs that restores which did not end made: they never delete one.
// A recorded VM that is gone, finished or renamed by the user drops its record; one that still
// stands under the name a new VM would get (or cannot be looked up) keeps a restore from making
// a second VM of that name; records of another VRM (other sites) are left alone; those no VRM can
// be told for now (this VRM's sites do not read, a recorded host does not resolve) are kept, and a
// VM they name under the new name is in the way; a request whose answer was lost takes only a VM
// of its name that is proven its own. What killed backups recorded: a snapshot goes only while it
// is a backup snapshot, an image's empty folders go up to, never including, the definition's.
#include "vm_restore_fixture.h"

#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/run_journal.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/resource/left_runs.h"
#include "backup/fusioncompute/agent/resource/vm_request.h"
#include "platform/json/json_parser.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace servant_test {
namespace {

using fusioncompute::Left_Run_Cleaner;
using fusioncompute::Run_Journal;

class Left_Runs_Test : public VM_Restore_Test {
protected:
  // A stopped VM, as a restore would have begun it, with `description` and the disks of
  // `disks` ("<name>:<GB>,..."); its URI.
  std::string make_vm(const std::string& name, const std::string& description = std::string(),
                      const std::string& disks = std::string())
  {
    std::string disk_bodies;
    for (std::size_t from = 0; from < disks.size();) {
      const std::size_t comma = std::min(disks.find(',', from), disks.size());
      const std::string d = disks.substr(from, comma - from);
      const std::size_t colon = d.find(':');
      disk_bodies += std::string(disk_bodies.empty() ? "" : ",") + R"({"diskName": ")" + d.substr(0, colon) +
                     R"(", "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1", "pciType": "VIRTIO",
                        "sequenceNum": 1, "isThin": true, "quantityGB": )" + d.substr(colon + 1) + "}";
      from = comma + 1;
    }
    json_spirit::Value body;
    EXPECT_TRUE(json_spirit::read(R"({"name": ")" + name + R"(", "location": "urn:sites:4F1E2D3C:hosts:h1",
        "description": ")" + description + R"(",
        "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
        "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                     "properties": {"bootFirmware": "BIOS"}, "disks": [)" + disk_bodies + R"(], "nics": []}})",
                                  body));
    const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
    fusioncompute::Create_VM_Task task;
    EXPECT_TRUE(vrm && vrm->create_vm("/service/sites/4F1E2D3C/vms", body.get_obj(), task))
        << all_log_text();
    EXPECT_TRUE(vrm && vrm->wait_task(task, nullptr, 60)) << all_log_text();
    return task.vm_uri;
  }

  fusioncompute::FusionCompute_VM vm_at(const std::string& uri)
  {
    fusioncompute::FusionCompute_VM vm;
    EXPECT_TRUE(vc_.get_vm(uri, vm)) << all_log_text();
    return vm;
  }

  // What a killed restore of `source` left: the VM recorded with `extra`, through `vrm` of
  // `sites` (this test's VRM when empty).
  void record_killed_restore(const std::string& source, const std::string& uri, const std::string& extra,
                             const std::string& vrm = std::string(), const std::string& sites = std::string())
  {
    Run_Journal killed;
    ASSERT_TRUE(killed.open(source, "restore-def", vrm.empty() ? own_vrm() : vrm, sites.empty() ? OWN_SITES : sites));
    ASSERT_TRUE(killed.add(Run_Journal::CREATED_VM, uri, extra));
    killed.close();  // outstanding: the file stays, as a kill leaves it
  }

  // Rewrites the records of `source` as the version before wrote them: no "site" line.
  static void drop_site_lines(const std::string& source)
  {
    int rewritten = 0;
    for (const auto& f : std::filesystem::directory_iterator(fusioncompute::vm_state_folder(source, false) + "/runs")) {
      std::ifstream in(f.path());
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t site = body.find("\nsite\t");
      ASSERT_NE(site, std::string::npos) << body;
      body.erase(site + 1, body.find('\n', site + 1) - site);
      std::ofstream(f.path(), std::ios::trunc) << body;
      ++rewritten;
    }
    ASSERT_EQ(rewritten, 1);
  }

  // A file where the VM's state folder would be: no look at its "restored" mark can tell.
  static void unreadable_mark(const std::string& vm_uuid)
  {
    const std::string folder = State_Folder::root() + "/fusioncompute/vms/" + vm_uuid;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    ASSERT_TRUE(std::ofstream(folder) << "not a folder\n");
  }

  std::string own_vrm() const { return fusioncompute::vrm_identity(param_.vrm_info_); }
  static constexpr const char* OWN_SITES = "4F1E2D3C";  // of the basic scenario

  // The VM still recorded in the runs of `source` that are over.
  std::vector<std::string> recorded_vms(const std::string& source)
  {
    std::vector<std::string> out;
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source))
      for (const Run_Journal::Entry& e : j->outstanding())
        if (e.kind == Run_Journal::CREATED_VM)
          out.push_back(e.value);
    return out;
  }

  fusioncompute::VM_Backup_Param param_ = params(VM1, false);
};

TEST_F(Left_Runs_Test, no_later_run_deletes_a_made_vm_and_only_one_under_the_new_name_is_in_the_way)
{
  login_or_fail();
  enum class Change { none, other_name_asked, renamed, started, other_uuid, finished, gone, lookup_fails,
                      older_record, older_record_other_name, other_vrm_gone, other_address_gone,
                      sites_unread_gone, host_unresolved, host_unresolved_other_name, mark_unreadable,
                      mark_is_a_folder };
  struct Case {
    const char* what;
    Change change;
    bool in_way;         // the new VM of the entry is not made
    bool record_stays;   // its record stays for later runs
    const char* log;     // a line that says why
  } cases[] = {
      {"untouched, under the new VM's name", Change::none, true, true, nullptr},
      {"untouched, the entry asks another name", Change::other_name_asked, false, true, nullptr},
      {"renamed since: the user's", Change::renamed, false, false, "the user took it over"},
      {"started since: still in the way, never deleted", Change::started, true, true, nullptr},
      {"another VM at the address", Change::other_uuid, false, true, "not the VM"},
      {"its restore finished", Change::finished, false, false, "was restored to its end"},
      {"deleted by hand: the record goes", Change::gone, false, false, "is gone"},
      {"VRM's lookup fails: in the way, kept", Change::lookup_fails, true, true, "Failed to look up the VM"},
      {"an older version's record, the VM under the new name", Change::older_record, true, true, nullptr},
      {"an older version's record, the VM under another name", Change::older_record_other_name, false, true,
       nullptr},
      {"another VRM's record: left alone, even when not found here", Change::other_vrm_gone, false, true,
       "is of VRM 10.9.9.9:7443 (sites 0THER001,0THER002)"},
      {"this VRM's sites under another address: settled", Change::other_address_gone, false, false, "is gone"},
      {"this VRM's sites do not read: in doubt, kept and in the way", Change::sites_unread_gone, true, true,
       "is of the VRM of sites '4F1E2D3C', and the sites of this VRM do not read: in doubt"},
      {"the version before's record, its host does not resolve now: in doubt, kept and in the way",
       Change::host_unresolved, true, true, "and its host no-such-host.invalid does not resolve now"},
      {"the same, the VM under another name", Change::host_unresolved_other_name, false, true, "in doubt"},
      {"its restored mark cannot be read: in the way, kept", Change::mark_unreadable, true, true,
       "\"restored\" mark cannot be read (refused the folder"},
      {"a folder where its restored mark is: in the way, kept", Change::mark_is_a_folder, true, true,
       "\"restored\" mark cannot be read (refused the restored mark"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-left-" + std::to_string(n++);
    const std::string name = "made-" + source;
    const std::string uri = make_vm(name);
    const fusioncompute::FusionCompute_VM vm = vm_at(uri);
    std::string extra = Left_Run_Cleaner::created_vm_extra(vm.uuid(), name);
    std::string new_name = name;
    std::string vrm;
    std::string sites;
    switch (c.change) {
    case Change::none: break;
    case Change::other_name_asked: new_name = "another-name"; break;
    case Change::renamed: extra = Left_Run_Cleaner::created_vm_extra(vm.uuid(), "restore-name"); new_name = "restore-name"; break;
    case Change::started: ASSERT_TRUE(vc_.start_vm(vm, nullptr, 60)); break;
    case Change::other_uuid: extra = Left_Run_Cleaner::created_vm_extra("another-uuid", name); break;
    case Change::finished: ASSERT_TRUE(fusioncompute::mark_restored(vm.uuid(), "restore-def")); break;
    case Change::gone: delete_vm(uri); break;
    case Change::lookup_fails:
      fault(R"({"action": "error", "method": "GET", "path": ")" + uri.substr(uri.rfind('/')) +
            R"($", "http_status": 500, "count": 1})");
      break;
    case Change::older_record: extra.clear(); break;
    case Change::older_record_other_name: extra.clear(); new_name = "another-name"; break;
    case Change::other_vrm_gone: vrm = "10.9.9.9:7443"; sites = "0THER001,0THER002"; delete_vm(uri); break;
    case Change::other_address_gone: vrm = "vrm.example:7443"; sites = std::string("0THER001,") + OWN_SITES; delete_vm(uri); break;
    case Change::sites_unread_gone:
      delete_vm(uri);
      fault(R"({"action": "error", "method": "GET", "path": "/service/sites$", "http_status": 500, "count": 1})");
      break;
    case Change::host_unresolved: vrm = "no-such-host.invalid" + own_vrm().substr(own_vrm().rfind(':')); break;
    case Change::host_unresolved_other_name:
      vrm = "no-such-host.invalid" + own_vrm().substr(own_vrm().rfind(':'));
      new_name = "another-name";
      break;
    case Change::mark_unreadable: unreadable_mark(vm.uuid()); break;
    case Change::mark_is_a_folder:
      ASSERT_TRUE(std::filesystem::create_directories(fusioncompute::vm_state_folder(vm.uuid(), true) + "/restored"));
      break;
    }
    record_killed_restore(source, uri, extra, vrm, sites);
    if (c.change == Change::host_unresolved || c.change == Change::host_unresolved_other_name)
      drop_site_lines(source);
    const bool exists = vm_exists(uri);
    log_.clear();
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    const std::vector<Left_Run_Cleaner::Left_VM> in_way = cleaner.settle_for_new_vm(new_name, nullptr, 0);
    EXPECT_EQ(vm_exists(uri), exists) << "a later run deleted a VM\n" << all_log_text();
    EXPECT_EQ(recorded_vms(source).size(), c.record_stays ? 1u : 0u) << all_log_text();
    ASSERT_EQ(in_way.size(), c.in_way ? 1u : 0u) << all_log_text();
    if (c.in_way) {
      EXPECT_EQ(in_way[0].name, new_name);
      EXPECT_EQ(in_way[0].uri, uri);
      EXPECT_EQ(in_way[0].job_id, "restore-def");
      const bool unknown = c.change == Change::lookup_fails || c.change == Change::sites_unread_gone ||
                           c.change == Change::host_unresolved || c.change == Change::mark_unreadable ||
                           c.change == Change::mark_is_a_folder;
      EXPECT_EQ(in_way[0].why.empty(), !unknown) << in_way[0].why;
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.contains(c.log)) << all_log_text();
    }
    EXPECT_FALSE(log_.contains("made as ''")) << all_log_text();
    if (c.change == Change::mark_unreadable || c.change == Change::mark_is_a_folder) {
      // A backup keeps it too, and names it in no warning: it may be finished.
      log_.clear();
      Left_Run_Cleaner backup(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
      EXPECT_EQ(backup.settle_left_runs(), 0u);
      EXPECT_FALSE(log_.contains("Delete it by hand")) << all_log_text();
      EXPECT_TRUE(log_.contains(LM_ERROR, "Cannot tell whether the VM " + uri)) << all_log_text();
      EXPECT_EQ(recorded_vms(source).size(), 1u);
    }
    if (c.change == Change::started)
      ASSERT_TRUE(vc_.stop_vm(vm_at(uri), nullptr, 60, true));
  }
}

// A killed restore asked VRM for a VM and never read the answer: a VM of that name is the one it
// made only when it is proven so (new since the request, the request's token as its description,
// the disks asked for, no "restored" mark, the only one). That one stands in the way and is named
// by backups; any other VM of the name is left alone and never named. A request no VM is proven
// for settles; one whose VMs cannot be listed stays.
TEST_F(Left_Runs_Test, a_request_whose_answer_was_lost_takes_only_a_vm_proven_its_own)
{
  login_or_fail();
  const std::string vms = "/service/sites/4F1E2D3C/vms";
  const std::string disks = "vol-a:1,vol-b:2";
  enum class Made { none, proven, by_hand, other_disks, finished, twice, older_record, list_fails,
                    mark_unreadable };
  struct Case {
    const char* what;
    Made made;
    bool others_before;  // VMs of that name were there before the request
  } cases[] = {
      {"made by the request, the only VM of its name", Made::proven, false},
      {"made by the request beside two VMs of that name that were there before", Made::proven, true},
      {"never made", Made::none, false},
      {"never made, others of that name there before", Made::none, true},
      {"a VM of the name made by hand since", Made::by_hand, false},
      {"the request's token, other disks", Made::other_disks, false},
      {"the request's token, and a restore finished it", Made::finished, false},
      {"two VMs carry what the request asked for", Made::twice, false},
      {"an older version's request, a VM of the name made since", Made::older_record, false},
      {"the VMs of the name cannot be listed", Made::list_fails, false},
      {"the request's token and disks, its restored mark cannot be read", Made::mark_unreadable, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-request-" + std::to_string(n++);
    const std::string name = "asked-" + source;
    fusioncompute::VM_Request request;
    request.name = name;
    request.vms_uri = vms;
    request.token = fusioncompute::VM_Request::new_token();
    request.disks = {{"vol-a", 1}, {"vol-b", 2}};
    if (c.others_before) {
      request.before.push_back(make_vm(name, request.token, disks));
      request.before.push_back(make_vm(name));
      make_vm(name + "-longer", request.token, disks);  // VRM's name filter matches parts of names
    }
    {
      Run_Journal killed;
      ASSERT_TRUE(killed.open(source, "restore-def", own_vrm(), OWN_SITES));
      ASSERT_TRUE(killed.add(Run_Journal::VM_REQUEST, name,
                             c.made == Made::older_record ? vms + "|" : request.extra()));
      killed.close();
    }
    std::vector<std::string> made;
    switch (c.made) {
    case Made::none: break;
    case Made::proven: made.push_back(make_vm(name, request.token, disks)); break;
    case Made::by_hand:
    case Made::older_record: made.push_back(make_vm(name, "", disks)); break;
    case Made::other_disks: made.push_back(make_vm(name, request.token, "vol-a:1")); break;
    case Made::finished:
      made.push_back(make_vm(name, request.token, disks));
      ASSERT_TRUE(fusioncompute::mark_restored(vm_at(made.back()).uuid(), "another-restore"));
      break;
    case Made::twice:
      made.push_back(make_vm(name, request.token, disks));
      made.push_back(make_vm(name, request.token, disks));
      break;
    case Made::list_fails:
      fault(R"({"action": "error", "method": "GET", "path": "/sites/4F1E2D3C/vms$", "http_status": 500,
                "count": 0})");
      break;
    case Made::mark_unreadable:
      made.push_back(make_vm(name, request.token, disks));
      unreadable_mark(vm_at(made.back()).uuid());
      break;
    }
    const bool proven = c.made == Made::proven;
    // Whether the request made a VM cannot be told now: its record stays and keeps the name.
    const bool untold = c.made == Made::list_fails || c.made == Made::mark_unreadable;
    // A backup names only the proven VM, and leaves it.
    log_.clear();
    Left_Run_Cleaner backup(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
    EXPECT_EQ(backup.settle_left_runs(), 0u);
    EXPECT_EQ(log_.contains(LM_WARNING, "Delete it by hand"), proven) << all_log_text();
    // Each VM of the name that is left alone is named with why, those there before too.
    EXPECT_EQ(log_.count("was there before the request"), c.others_before ? 2u : 0u) << all_log_text();
    for (const std::string& uri : made)
      if (!proven && !untold) {
        EXPECT_FALSE(log_.contains(LM_WARNING, uri)) << "a VM not proven the restore's was named\n" << all_log_text();
      }
    // A restore under that name is kept from making a second VM only by the proven one, or while
    // it cannot be told.
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    const std::vector<Left_Run_Cleaner::Left_VM> in_way = cleaner.settle_for_new_vm(name, nullptr, 0);
    ASSERT_EQ(in_way.size(), proven || untold ? 1u : 0u) << all_log_text();
    if (proven) {
      EXPECT_EQ(in_way[0].uri, made.front());
      EXPECT_EQ(recorded_vms(source), made);
    } else if (untold) {
      EXPECT_TRUE(in_way[0].uri.empty());
      EXPECT_NE(in_way[0].why.find("cannot be told now"), std::string::npos) << in_way[0].why;
      EXPECT_EQ(Run_Journal::left_runs(source).size(), 1u) << "the request's record went";
      EXPECT_TRUE(recorded_vms(source).empty()) << "a VM not proven was recorded as the request's";
      if (c.made == Made::mark_unreadable) {
        EXPECT_TRUE(log_.contains("\"restored\" mark of the VM " + made.front())) << all_log_text();
      }
      control("DELETE", "faults");
    } else {
      EXPECT_TRUE(Run_Journal::left_runs(source).empty()) << "the record of nothing stayed";
    }
    for (const std::string& uri : request.before)
      EXPECT_TRUE(vm_exists(uri));
    for (const std::string& uri : made)
      EXPECT_TRUE(vm_exists(uri)) << "a later run deleted a VM";
  }
}

// A proven VM whose one lookup fails leaves the request undecided: its record stays and keeps the
// name, whichever run looks first (a backup settling the record, or a restore about to make a VM
// of that name); the next look proves it.
TEST_F(Left_Runs_Test, a_request_whose_vm_cannot_be_looked_up_keeps_its_record)
{
  login_or_fail();
  for (const bool restore_first : {false, true}) {
    SCOPED_TRACE(restore_first ? "the restore looks first" : "a backup looks first");
    const std::string source = std::string("src-unlooked-") + (restore_first ? "r" : "b");
    const std::string name = "asked-" + source;
    fusioncompute::VM_Request request;
    request.name = name;
    request.vms_uri = "/service/sites/4F1E2D3C/vms";
    request.token = fusioncompute::VM_Request::new_token();
    request.disks = {{"vol-a", 1}};
    {
      Run_Journal killed;
      ASSERT_TRUE(killed.open(source, "restore-def", own_vrm(), OWN_SITES));
      ASSERT_TRUE(killed.add(Run_Journal::VM_REQUEST, name, request.extra()));
      killed.close();
    }
    const std::string uri = make_vm(name, request.token, "vol-a:1");
    fault(R"({"action": "error", "method": "GET", "path": ")" + uri.substr(uri.rfind('/')) +
          R"($", "http_status": 500, "count": 1})");
    const auto backup = [&] {
      log_.clear();
      Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
      EXPECT_EQ(cleaner.settle_left_runs(), 0u);
      return log_.contains(LM_WARNING, "Delete it by hand");
    };
    const auto restore = [&] {
      Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
      return cleaner.settle_for_new_vm(name, nullptr, 0);
    };
    if (restore_first) {
      const std::vector<Left_Run_Cleaner::Left_VM> in_way = restore();
      ASSERT_EQ(in_way.size(), 1u) << all_log_text();
      EXPECT_TRUE(in_way[0].uri.empty());
      EXPECT_NE(in_way[0].why.find("cannot be told now"), std::string::npos) << in_way[0].why;
      EXPECT_EQ(Run_Journal::left_runs(source).size(), 1u) << "the request's record went";
      EXPECT_TRUE(backup()) << "the next look did not prove the VM\n" << all_log_text();
    } else {
      EXPECT_FALSE(backup()) << all_log_text();
      EXPECT_TRUE(log_.contains("cannot be looked up")) << all_log_text();
      EXPECT_EQ(Run_Journal::left_runs(source).size(), 1u) << "the request's record went";
      const std::vector<Left_Run_Cleaner::Left_VM> in_way = restore();
      ASSERT_EQ(in_way.size(), 1u) << all_log_text();
      EXPECT_EQ(in_way[0].uri, uri);
    }
    EXPECT_EQ(recorded_vms(source), std::vector<std::string>{uri});
    EXPECT_TRUE(vm_exists(uri));
  }
}

// A record that another run holds (a backup settling it at its start) is waited for, never
// skipped: once let go, its half-made VM stands in the way; still held at the end of the wait, the
// record itself stands in the way, naming the job that holds it and the record's job. Only the
// record this run holds is its own: an earlier run of the same job is another run. Each round
// decides from one look, so a record refused to the look is held for that round even when it is
// let go (or only read under a shared lock) before the round ends.
TEST_F(Left_Runs_Test, a_record_held_by_another_run_is_waited_for_never_skipped)
{
  login_or_fail();
  enum class Hold { let_go, kept, kept_by_backup, kept_while_this_job_locks, same_job_again, own_record,
                    older_record, other_name, shared_lock, let_go_while_another_settles, other_vrm,
                    other_vrm_address, vrm_in_doubt };
  const struct {
    const char* what;
    Hold hold;
    bool in_way;
    const char* held_by;  // in the way as a held record, held by that job
  } cases[] = {
      {"let go during the wait: its VM is in the way", Hold::let_go, true, nullptr},
      {"held past the wait: the record is in the way", Hold::kept, true, "restore-def"},
      {"held past the wait by a backup that holds the VM's lock", Hold::kept_by_backup, true, "backup-def"},
      {"held past the wait while the waiting job's process holds the VM's lock: never itself",
       Hold::kept_while_this_job_locks, true, "restore-def"},
      {"an earlier run of the same job: another run's record", Hold::same_job_again, true, "restore-def"},
      {"this run's own record", Hold::own_record, false, nullptr},
      {"an older record that names no VM: it may name this one", Hold::older_record, true, "restore-def"},
      {"a record naming another VM", Hold::other_name, false, nullptr},
      {"read under a shared lock for the whole call", Hold::shared_lock, true, "restore-def"},
      {"let go while the round settles another record", Hold::let_go_while_another_settles, true, nullptr},
      {"another VRM's record (other sites): not waited for", Hold::other_vrm, false, nullptr},
      {"the version before's record of another VRM's address: not waited for", Hold::other_vrm_address, false,
       nullptr},
      {"a record whose VRM is in doubt (this VRM's sites do not read)", Hold::vrm_in_doubt, true, "restore-def"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-held-" + std::to_string(n++);
    const std::string name = "made-" + source;
    const std::string uri = make_vm(name);
    const std::string uuid = vm_at(uri).uuid();
    const bool other_vrm = c.hold == Hold::other_vrm || c.hold == Hold::vrm_in_doubt;
    record_killed_restore(source, uri,
                          c.hold == Hold::older_record ? std::string()
                                                       : Left_Run_Cleaner::created_vm_extra(uuid, name),
                          other_vrm ? "10.9.9.9:7443" : c.hold == Hold::other_vrm_address ? "10.9.9.9:1" : "",
                          other_vrm ? "0THER001" : "");
    if (c.hold == Hold::other_vrm_address)
      drop_site_lines(source);
    if (c.hold == Hold::vrm_in_doubt)
      fault(R"({"action": "error", "method": "GET", "path": "/service/sites$", "http_status": 500, "count": 0})");
    std::string slow_uri;
    if (c.hold == Hold::let_go_while_another_settles) {
      // A second killed record, of another VM, whose lookup VRM answers slowly.
      slow_uri = make_vm("other-" + source);
      record_killed_restore(source, slow_uri, Left_Run_Cleaner::created_vm_extra(vm_at(slow_uri).uuid(),
                                                                                 "other-" + source));
    }
    // Another run's hold: taken as a backup takes it at its start.
    std::vector<std::unique_ptr<Run_Journal>> taken = Run_Journal::left_runs(source);
    if (c.hold == Hold::let_go_while_another_settles) {
      // Only the half-made VM's record is held; the other one is free for the restore's look.
      for (auto it = taken.begin(); it != taken.end();)
        it = (*it)->outstanding().front().value == uri ? it + 1 : taken.erase(it);
      fault(R"({"action": "delay", "method": "GET", "path": ")" + slow_uri.substr(slow_uri.rfind('/')) +
            R"($", "delay_ms": 1500, "count": 1})");
    }
    ASSERT_EQ(taken.size(), 1u);
    fusioncompute::VM_Lock backup_lock;
    if (c.hold == Hold::kept_by_backup)
      ASSERT_TRUE(backup_lock.acquire(source, "backup-def", 0));
    if (c.hold == Hold::kept_while_this_job_locks)
      ASSERT_TRUE(backup_lock.acquire(source, param_.def_id_, 0));
    Run_Journal own;
    if (c.hold == Hold::own_record) {
      // This run's own record, naming the VM it is making under that name.
      taken.clear();
      ASSERT_TRUE(own.open(source, "restore-def", own_vrm(), OWN_SITES));
      ASSERT_TRUE(own.add(Run_Journal::VM_REQUEST, name, "x"));
      for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source)) {
        j->done(Run_Journal::CREATED_VM, uri);  // the killed record is settled: only the own one names it
        j->close();
      }
    }
    int shared = -1;
    if (c.hold == Hold::shared_lock) {
      taken.clear();
      const std::filesystem::path runs = fusioncompute::vm_state_folder(source, false) + "/runs";
      for (const auto& f : std::filesystem::directory_iterator(runs))
        shared = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(shared, 0);
      ASSERT_EQ(::flock(shared, LOCK_SH | LOCK_NB), 0);
    }
    std::thread letting_go;
    if (c.hold == Hold::let_go || c.hold == Hold::let_go_while_another_settles)
      letting_go = std::thread([&taken] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        taken.clear();
      });
    log_.clear();
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    const bool waits_out = c.held_by != nullptr;
    const std::vector<Left_Run_Cleaner::Left_VM> in_way =
        cleaner.settle_for_new_vm(c.hold == Hold::other_name ? "another-name" : name,
                                  c.hold == Hold::own_record ? &own : nullptr, waits_out ? 3 : 30);
    if (letting_go.joinable())
      letting_go.join();
    if (shared >= 0)
      ::close(shared);
    ASSERT_EQ(in_way.size(), c.in_way ? 1u : 0u) << all_log_text();
    if (c.in_way) {
      EXPECT_EQ(in_way[0].held_by, c.held_by ? c.held_by : "") << all_log_text();
      EXPECT_EQ(in_way[0].job_id, "restore-def");
      EXPECT_EQ(in_way[0].uri, waits_out ? "" : uri);
    }
    const bool waited = c.held_by != nullptr || c.hold == Hold::let_go || c.hold == Hold::let_go_while_another_settles;
    EXPECT_EQ(log_.contains("A record of job restore-def on VM " + source), waited) << all_log_text();
    if (c.hold == Hold::other_vrm || c.hold == Hold::other_vrm_address) {
      EXPECT_TRUE(log_.contains("that another run holds is of VRM 10.9.9.9:")) << all_log_text();
    }
    if (c.held_by != nullptr) {
      EXPECT_TRUE(log_.contains(std::string("is still held by job ") + c.held_by)) << all_log_text();
      EXPECT_FALSE(log_.contains("held by job " + param_.def_id_)) << all_log_text();
    }
    EXPECT_TRUE(vm_exists(uri));
    taken.clear();
    own.close();
    control("DELETE", "faults");
  }
}

// Run records that a look cannot read may name any VM: a restore makes no VM while they do not
// read, whatever its name, and says why at once (no run is to let go of them, so no wait). The
// records that do read are settled all the same, and a backup goes on.
TEST_F(Left_Runs_Test, records_that_do_not_read_keep_a_restore_off_every_name)
{
  login_or_fail();
  enum class Fault { none, runs_is_a_file, runs_is_a_link, record_is_a_folder, record_is_a_fifo };
  const struct {
    const char* what;
    Fault fault;
    const char* why;  // in the entry's reason, or none: the way is clear
  } cases[] = {
      {"every record reads", Fault::none, nullptr},
      {"a file where the runs folder is", Fault::runs_is_a_file, "it is not a folder"},
      {"a link where the runs folder is", Fault::runs_is_a_link, "it is a symbolic link"},
      {"a folder where a record is", Fault::record_is_a_folder, "it is not a regular file"},
      {"a FIFO where a record is", Fault::record_is_a_fifo, "it is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "src-unread-" + std::to_string(n++);
    const std::string vm_folder = fusioncompute::vm_state_folder(source, true);
    const std::string runs = vm_folder + "/runs";
    const bool runs_read = c.fault != Fault::runs_is_a_file && c.fault != Fault::runs_is_a_link;
    std::string gone;
    if (runs_read) {
      // A killed restore's VM, deleted by hand since: its record reads and goes.
      gone = make_vm("gone-" + source);
      record_killed_restore(source, gone, Left_Run_Cleaner::created_vm_extra(vm_at(gone).uuid(), "gone-" + source));
      delete_vm(gone);
    }
    switch (c.fault) {
    case Fault::none: break;
    case Fault::runs_is_a_file: ASSERT_TRUE(std::ofstream(runs) << "not a folder\n"); break;
    case Fault::runs_is_a_link: ASSERT_EQ(::symlink(vm_folder.c_str(), runs.c_str()), 0); break;
    case Fault::record_is_a_folder: ASSERT_TRUE(std::filesystem::create_directories(runs + "/r-folder")); break;
    case Fault::record_is_a_fifo: ASSERT_EQ(::mkfifo((runs + "/r-fifo").c_str(), 0640), 0); break;
    }
    log_.clear();
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::created_vms, nullptr);
    const std::vector<Left_Run_Cleaner::Left_VM> in_way = cleaner.settle_for_new_vm("any-" + source, nullptr, 30);
    if (c.why == nullptr) {
      EXPECT_TRUE(in_way.empty()) << all_log_text();
    } else {
      ASSERT_EQ(in_way.size(), 1u) << all_log_text();
      EXPECT_EQ(in_way[0].name, "any-" + source);
      EXPECT_EQ(in_way[0].uri, "");
      EXPECT_EQ(in_way[0].job_id, "");
      EXPECT_NE(in_way[0].unread.find(c.why), std::string::npos) << in_way[0].unread;
      EXPECT_TRUE(log_.contains(LM_ERROR, "The run records of VM " + source + " cannot all be read")) << all_log_text();
    }
    EXPECT_FALSE(log_.contains("waiting up to")) << all_log_text();
    if (runs_read) {
      EXPECT_TRUE(log_.contains("The VM " + gone + " made by")) << "a record that reads was not settled\n"
                                                                << all_log_text();
      EXPECT_TRUE(recorded_vms(source).empty());
    }
    // A backup only logs it.
    Left_Run_Cleaner backup(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
    EXPECT_EQ(backup.settle_left_runs(), 0u) << all_log_text();
  }
}

// The log tells a killed run (its record has no "end" line) from one that ended, and both from
// A VM a killed restore made, deleted by hand since: what killed servants recorded on it is
// released and its record goes. Records on it that do not read may list a backup resource VRM
// still keeps: the record of the VM stays, for a backup and a restore alike (a gone VM stands in
// no one's way), until they read.
TEST_F(Left_Runs_Test, a_vm_deleted_by_hand_keeps_its_record_while_the_records_on_it_do_not_read)
{
  login_or_fail();
  enum class Fault { none, record_is_a_folder, runs_is_a_file };
  const struct {
    const char* what;
    Fault fault;
    const char* why;  // in the log, or none: every record reads
  } faults[] = {
      {"every record on it reads", Fault::none, nullptr},
      {"a folder where a record on it is", Fault::record_is_a_folder, "it is not a regular file"},
      {"a file where its runs folder is", Fault::runs_is_a_file, "it is not a folder"},
  };
  int n = 0;
  for (const auto& f : faults)
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(f.what) + (restore ? ", a restore settles" : ", a backup settles"));
      const std::string source = "src-gone-unread-" + std::to_string(n++);
      const std::string name = "made-" + source;
      const std::string uri = make_vm(name);
      const std::string uuid = vm_at(uri).uuid();
      record_killed_restore(source, uri, Left_Run_Cleaner::created_vm_extra(uuid, name));
      const std::string runs = fusioncompute::vm_state_folder(uuid, true) + "/runs";
      const std::string planted = f.fault == Fault::record_is_a_folder ? runs + "/r-folder" : runs;
      switch (f.fault) {
      case Fault::none: break;
      case Fault::record_is_a_folder: ASSERT_TRUE(std::filesystem::create_directories(planted)); break;
      case Fault::runs_is_a_file: ASSERT_TRUE(std::ofstream(planted) << "not a folder\n"); break;
      }
      delete_vm(uri);
      const auto settle = [&] {
        log_.clear();
        Left_Run_Cleaner cleaner(param_, vc_, source,
                                 restore ? Left_Run_Cleaner::Scope::created_vms : Left_Run_Cleaner::Scope::run_things,
                                 nullptr);
        if (restore) {
          EXPECT_TRUE(cleaner.settle_for_new_vm(name, nullptr, 0).empty()) << "a gone VM stood in the way\n"
                                                                          << all_log_text();
        } else {
          EXPECT_EQ(cleaner.settle_left_runs(), 0u) << all_log_text();
        }
      };
      settle();
      if (f.why == nullptr) {
        EXPECT_TRUE(recorded_vms(source).empty()) << all_log_text();
        continue;
      }
      EXPECT_EQ(recorded_vms(source), std::vector<std::string>{uri}) << "the record went while the records on "
                                                                        "the VM did not read\n"
                                                                     << all_log_text();
      EXPECT_TRUE(log_.contains(LM_ERROR, "The run records of the VM " + uri + " cannot all be read")) << all_log_text();
      EXPECT_TRUE(log_.contains(f.why)) << all_log_text();
      // Once they read, the next run settles it.
      std::filesystem::remove_all(planted);
      settle();
      EXPECT_TRUE(recorded_vms(source).empty()) << all_log_text();
    }
}

// the run that settles its own record at its end (which has no "end" line yet either).
TEST_F(Left_Runs_Test, the_log_tells_a_killed_run_from_one_that_ended)
{
  login_or_fail();
  enum class Run { killed, ended, own };
  const struct {
    const char* what;
    Run run;
    const char* said;
  } cases[] = {
      {"killed", Run::killed, " which did not end"},
      {"ended", Run::ended, " which ended without removing it"},
      {"this run's own record", Run::own, " (this run) is gone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = std::string("src-said-") + c.what[0];
    const std::string uri = make_vm("said-" + source);
    auto run = std::make_unique<Run_Journal>();
    ASSERT_TRUE(run->open(source, "restore-def", own_vrm(), OWN_SITES));
    ASSERT_TRUE(run->add(Run_Journal::CREATED_VM, uri, Left_Run_Cleaner::created_vm_extra(vm_at(uri).uuid(), "said-" + source)));
    if (c.run == Run::ended)
      run->close();
    if (c.run == Run::killed)
      run.reset();  // dropped as a kill drops it: no "end" line
    delete_vm(uri);
    log_.clear();
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
    EXPECT_EQ(c.run == Run::own ? cleaner.settle_own(*run) : cleaner.settle_left_runs(), 0u);
    const std::string line = "The VM " + uri + " made by a restore of job restore-def" + c.said;
    EXPECT_TRUE(log_.contains(line)) << all_log_text();
    EXPECT_FALSE(c.run != Run::killed && log_.contains("did not end")) << all_log_text();
    EXPECT_TRUE(recorded_vms(source).empty());
  }
}

TEST_F(Left_Runs_Test, a_backup_never_deletes_a_vm_and_says_to_delete_it_by_hand)
{
  login_or_fail();
  const std::string uri = make_vm("half-made");
  const fusioncompute::FusionCompute_VM vm = vm_at(uri);
  record_killed_restore("src-backup", uri, Left_Run_Cleaner::created_vm_extra(vm.uuid(), "half-made"));
  Left_Run_Cleaner cleaner(param_, vc_, "src-backup", Left_Run_Cleaner::Scope::run_things, nullptr);
  EXPECT_EQ(cleaner.settle_left_runs(), 0u) << "a kept VM is no failed clean-up";
  EXPECT_TRUE(vm_exists(uri));
  EXPECT_EQ(recorded_vms("src-backup"), std::vector<std::string>{uri});
  EXPECT_EQ(log_.count("Delete it by hand"), 1u) << all_log_text();
  EXPECT_FALSE(log_.contains("Run that restore job again")) << all_log_text();
  EXPECT_TRUE(log_.contains(LM_WARNING, uri));
  // Once it is deleted by hand, the next run drops the record.
  delete_vm(uri);
  Left_Run_Cleaner next(param_, vc_, "src-backup", Left_Run_Cleaner::Scope::run_things, nullptr);
  EXPECT_EQ(next.settle_left_runs(), 0u);
  EXPECT_TRUE(recorded_vms("src-backup").empty());
}

// A snapshot a killed backup recorded goes only while it is still a backup snapshot this system
// made; a user's snapshot at the address stays, and so does the record when VRM cannot say.
TEST_F(Left_Runs_Test, a_recorded_snapshot_goes_only_while_it_is_a_backup_snapshot)
{
  login_or_fail();
  fusioncompute::FusionCompute_VM vm = vm_at(VM1);
  fusioncompute::Snapshot_Manager mgr(vc_.vrm(), nullptr);
  struct Case {
    const char* what;
    const char* type;      // of the snapshot at the recorded address
    const char* fault;     // on the lookup, or ""
    bool gone_first;       // deleted by hand before the clean-up
    bool deleted;
    bool record_stays;
  } cases[] = {
      {"a backup snapshot: deleted", nullptr, "", false, true, false},
      {"a snapshot of another type: left alone", "normal", "", false, false, true},
      {"deleted by hand: the record goes", nullptr, "", true, true, false},
      {"VRM's lookup fails: kept for the next run", nullptr, "500", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mgr.create(vm, 60, c.type)) << all_log_text();
    const std::string uri = vm.snapshot().lock()->uri;
    if (c.gone_first)
      ASSERT_TRUE(mgr.del(uri, 60));
    if (*c.fault != '\0')
      fault(R"({"action": "error", "method": "GET", "path": ")" + uri.substr(uri.rfind("/snapshots/")) +
            R"($", "http_status": )" + c.fault + R"(, "count": 1})");
    const std::string source = VM1_UUID;
    {
      Run_Journal killed;
      ASSERT_TRUE(killed.open(source, "backup-def-" + std::to_string(n++), own_vrm(), OWN_SITES));
      ASSERT_TRUE(killed.add(Run_Journal::SNAPSHOT, uri));
      killed.close();
    }
    Left_Run_Cleaner cleaner(param_, vc_, source, Left_Run_Cleaner::Scope::run_things, nullptr);
    cleaner.settle_left_runs();
    bool live = false;
    const json_spirit::Object state = sim_state();
    for (const json_spirit::Value& snap : state.at("snapshots").get_array())
      live = live || snap.get_obj().at("uri").get_str() == uri;
    EXPECT_EQ(!live, c.deleted) << all_log_text();
    std::size_t recorded = 0;
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source))
      recorded += j->outstanding().size();
    EXPECT_EQ(recorded, c.record_stays ? 1u : 0u);
    // Clear the way for the next case.
    for (const std::unique_ptr<Run_Journal>& j : Run_Journal::left_runs(source)) {
      for (const Run_Journal::Entry& e : j->outstanding())
        j->done(e.kind.c_str(), e.value);
      j->close();
    }
    if (live)
      ASSERT_TRUE(mgr.del(uri, 60));
  }
}

// A recorded image of a set that was never committed takes its folder with it, and each folder
// above while that is empty, in either layout of places (with the VM's folder and the one
// before, without it); a folder that still holds anything stays, and so does every one above
// it; the definition's folder never goes, empty or not. The writers were killed on a pool with
// O_TMPFILE (their images had no name yet: only their folders are left) or without it (a
// temporary file is left beside the image's name).
TEST_F(Left_Runs_Test, a_settled_image_takes_its_empty_folders_never_the_definitions)
{
  login_or_fail();
  const std::string pool = param_.pool_url_;
  const char* const killed_set = "5e000000-0000-4000-8000-0000000000e5";
  struct Case {
    const char* what;
    const char* image;                // recorded; never published
    bool temporary;                   // a temporary file of its writer is left beside it
    std::vector<std::string> others;  // files that are no record's
    std::vector<std::string> gone;    // folders that go
    std::vector<std::string> stay;    // folders that stay
  } cases[] = {
      {"per VM, nothing else: up to the definition's", "walk-a/run-1/vm-a/vol-1/0.zst", false, {},
       {"walk-a/run-1/vm-a/vol-1", "walk-a/run-1/vm-a", "walk-a/run-1"}, {"walk-a"}},
      {"the layout before, nothing else", "walk-b/run-1/vol-1/0.zst", false, {},
       {"walk-b/run-1/vol-1", "walk-b/run-1"}, {"walk-b"}},
      {"the VM's folder holds another disk's piece", "walk-c/run-1/vm-a/vol-1/0.zst", true,
       {"walk-c/run-1/vm-a/vol-2/0.zst"}, {"walk-c/run-1/vm-a/vol-1"},
       {"walk-c/run-1/vm-a", "walk-c/run-1", "walk-c"}},
      {"the run's folder holds another VM's piece", "walk-d/run-1/vm-a/vol-1/0.zst", false,
       {"walk-d/run-1/vm-b/vol-1/0.zst"}, {"walk-d/run-1/vm-a/vol-1", "walk-d/run-1/vm-a"},
       {"walk-d/run-1", "walk-d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path image = pool + "/" + c.image;
    std::filesystem::create_directories(image.parent_path());
    if (c.temporary)  // its writer was killed before the header was written
      std::ofstream(image.parent_path() / ("." + image.filename().string() + ".AbC123"));
    for (const std::string& f : c.others) {
      std::filesystem::create_directories(std::filesystem::path(pool + "/" + f).parent_path());
      std::ofstream(pool + "/" + f) << "another image";
    }
    {
      Run_Journal killed;
      ASSERT_TRUE(killed.open("src-walk", "walk-def", own_vrm(), OWN_SITES));
      ASSERT_TRUE(killed.add(Run_Journal::IMAGE, c.image, pool + "|" + killed_set));
      killed.close();  // outstanding: the file stays, as a kill leaves it
    }
    Left_Run_Cleaner cleaner(param_, vc_, "src-walk", Left_Run_Cleaner::Scope::run_things, nullptr);
    EXPECT_EQ(cleaner.settle_left_runs(), 0u) << all_log_text();
    EXPECT_TRUE(Run_Journal::left_runs("src-walk").empty()) << "the record stayed";
    EXPECT_FALSE(std::filesystem::exists(image.parent_path() / ("." + image.filename().string() + ".AbC123")));
    for (const std::string& f : c.gone)
      EXPECT_FALSE(std::filesystem::exists(pool + "/" + f)) << f << "\n" << all_log_text();
    for (const std::string& f : c.stay)
      EXPECT_TRUE(std::filesystem::is_directory(pool + "/" + f)) << f << "\n" << all_log_text();
    for (const std::string& f : c.others)
      EXPECT_TRUE(std::filesystem::exists(pool + "/" + f)) << f;
  }
}

} // namespace
} // namespace servant_test
