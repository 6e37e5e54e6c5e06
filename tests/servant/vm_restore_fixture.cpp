/*
 * Builds restore tests on the backup fixture, against the simulator. SetUp registers one storage
 * pool and logs in; backup and make_chain produce sets, each paired with the newest simulator
 * snapshot at that moment, so each set has a known image of VM1 to compare with. The restore
 * helpers copy the base part of VM1's backup parameters, make job files for the target VM and run
 * VM_Restore, stopping the original VM around the run. The check helpers read the simulator state
 * to map volumes to disk files and compare whole-file digests with snapshot copies; snapshot
 * digests are cached in sha_cache_.
 */
#include "vm_restore_fixture.h"

#include "testbed/fixtures/disk_digest.h"

#include "backup/fusioncompute/agent/common/vrm.h"
#include "platform/json/json_parser.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace servant_test {

namespace {

// The site under which create_vm posts the new VM; its id also appears in the location URN of the
// request body.
const char* const SITE_URI = "/service/sites/4F1E2D3C";

std::string last_segment(const std::string& s)
{
  // Text after the last ':', for example "a:b:vol1" gives "vol1"; with no ':' rfind yields npos,
  // npos + 1 wraps to 0, and the whole string comes back.
  return s.substr(s.rfind(':') + 1);
}

} // namespace

void VM_Restore_Test::SetUp()
{
  VM_Backup_Test::SetUp();
  // A fatal failure in the base SetUp leaves no working fixture, so the pool is not registered and
  // no login is tried.
  if (HasFatalFailure())
    return;
  Host_Settings_Data data;
  data.settings_file = "test";  // settings given: no file is read
  data.storage_pools["pool-1"] = {"pool-1", "pool", pool_dir_, {}};
  Host_Settings::instance().set(data);
  login_or_fail();
}

void VM_Restore_Test::TearDown()
{
  // Host_Settings is a singleton, so the pool is cleared before the base teardown; otherwise later
  // tests would see it.
  Host_Settings::instance().set(Host_Settings_Data());
  VM_Backup_Test::TearDown();
}

VM_Restore_Test::Point VM_Restore_Test::backup(const std::string& res, Job_Definition_Subtype type)
{
  VM_Backup_Param p = params(VM1, false);
  p.resource_uuid_ = res;
  p.backup_type_ = type;
  const Run r = run(std::move(p), VM1_UUID);
  EXPECT_TRUE(r.ok) << all_log_text();
  // The newest snapshot (ids count up) is the one this backup read.
  std::string newest;
  // Names are compared as strings and newest starts empty, so any entry beats it; with no
  // snapshots the point has an empty snapshot id.
  for (const auto& e : std::filesystem::directory_iterator(sim_.data_dir() + "/snapshots"))
    newest = std::max(newest, e.path().filename().string());
  return Point{r.bset_uuid, newest};
}

std::vector<VM_Restore_Test::Point> VM_Restore_Test::make_chain(const std::string& res)
{
  std::vector<Point> chain;
  chain.push_back(backup(res, JOB_DEFINITION_SUBTYPE_FULL));
  // The first write starts 5 bytes past 60 MiB and is not block aligned, so the incremental set
  // must carry partial blocks.
  write_random("vol1", (60ull << 20) + 5, 5000, 11);
  write_random("vol2", 200ull << 20, 4096, 12);
  chain.push_back(backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  write_random("vol1", 62ull << 20, 100, 13);
  // Zeros over data the full set holds: the later sets must carry them.
  json_spirit::Object zeros;
  zeros["volume"] = "vol1";
  // 451 * (2 << 20) is 902 MiB and the length is 2 MiB; scribble_over_vm1 later writes at 902 MiB
  // + 100, inside this range.
  zeros["offset"] = 451ull * (2 << 20);
  zeros["length"] = 2 << 20;
  zeros["byte"] = 0;
  const json_spirit::Value z(zeros);
  control("POST", "disk", &z);
  chain.push_back(backup(res, JOB_DEFINITION_SUBTYPE_CUMULATIVE));
  // Small 10-byte writes, one on each volume, so the last incremental differs from the cumulative
  // set in both volumes.
  write_random("vol1", 4096, 10, 14);
  write_random("vol2", 202ull << 20, 10, 15);
  chain.push_back(backup(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  return chain;
}

VM_Restore_Param VM_Restore_Test::restore_params(const std::string& res,
                                                 const std::string& set_uuid,
                                                 const std::string& target_uri, bool original)
{
  const VM_Backup_Param b = params(VM1, false);
  VM_Restore_Param p;
  // Assigns only the VM_Base_Param part of VM1's backup parameters; the fields that belong to
  // backup alone are not copied.
  static_cast<fusioncompute::VM_Base_Param&>(p) = static_cast<const fusioncompute::VM_Base_Param&>(b);
  p.resource_uuid_ = res;
  p.backup_set_source_vm_.vm_uuid = VM1_UUID;
  p.backup_set_source_vm_.vm_name = "vm1";
  p.restore_target_vm_.original_restore = original;
  p.restore_target_vm_.vm_uri = target_uri;
  p.restore_target_vm_.vm_name = original ? "vm1" : "restored";
  p.bset_uuid_ = set_uuid;
  return p;
}

void VM_Restore_Test::make_restore_job_files(const VM_Restore_Param& p)
{
  fusioncompute::FusionCompute_VM vm;
  // ASSERT in a void helper only returns from it; job files are made for the target VM's uuid,
  // which differs from VM1's for a created VM.
  ASSERT_TRUE(vc_.get_vm(p.restore_target_vm_.vm_uri, vm)) << p.restore_target_vm_.vm_uri;
  make_job_files(p.def_id_, vm.uuid());
}

VM_Restore_Test::Restore_Run VM_Restore_Test::run_restore(VM_Restore_Param p)
{
  make_restore_job_files(p);
  // def_id is copied out before p is moved into VM_Restore.
  const std::string def_id = p.def_id_;
  VM_Restore r(std::move(p));
  return run_restore(r, def_id);
}

VM_Restore_Test::Restore_Run VM_Restore_Test::run_restore(VM_Restore& r, const std::string& def_id)
{
  // The job stops a VM before it restores over it; the servant writes only a stopped VM.
  const std::string& uri = r.param().restore_target_vm_.vm_uri;
  // The VM id is the last URI segment, for example ".../vms/i-00000001" gives "i-00000001".
  const std::string id = uri.substr(uri.rfind('/') + 1);
  if (r.is_original_restore())
    set_vm_status(id, "stopped");
  Restore_Run out;
  out.def_id = def_id;
  out.ok = r.restore(out.result);
  // The VM is set running again whatever the restore returned, so a failed restore leaves no VM
  // stopped for the next test.
  if (r.is_original_restore())
    set_vm_status(id, "running");
  return out;
}

void VM_Restore_Test::set_vm_status(const std::string& vm_id, const std::string& status)
{
  json_spirit::Object body;
  body["vm"] = vm_id;
  body["status"] = status;
  const json_spirit::Value v(body);
  control("POST", "vm_status", &v);
}

std::string VM_Restore_Test::create_vm(const std::string& set_uuid)
{
  FusionCompute_Backup_Set set;
  // The last set with that uuid wins; with none, set stays default, the EXPECT fails and the VM is
  // made with no disks.
  for (const FusionCompute_Backup_Set& s : sets_of(VM1_UUID))
    if (s.uuid == set_uuid)
      set = s;
  EXPECT_EQ(set.uuid, set_uuid);
  json_spirit::Array disks;
  for (const FusionCompute_Backup_Set::Volume& v : set.volumes) {
    json_spirit::Object d;
    d["diskName"] = v.uuid;
    d["datastoreUrn"] = v.datastore_urn;
    d["pciType"] = "VIRTIO";
    d["sequenceNum"] = v.sequence_num;
    d["quantityGB"] = v.quantity;
    d["isThin"] = true;
    disks.push_back(d);
  }
  json_spirit::Value parsed;
  EXPECT_TRUE(json_spirit::read(R"({"name": "restored", "location": "urn:sites:4F1E2D3C:hosts:h1",
      "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
      "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                   "properties": {"bootFirmware": "BIOS"}, "nics": []}})",
                                parsed));
  json_spirit::Object body = parsed.get_obj();
  (*json_spirit::object_get_object(body, "vmConfig"))["disks"] = disks;
  // The VRM is held weakly; if it has expired, no VM is made and the URI is empty.
  const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
  EXPECT_TRUE(vrm);
  if (!vrm)
    return std::string();
  fusioncompute::Create_VM_Task task;
  EXPECT_TRUE(vrm->create_vm(std::string(SITE_URI) + "/vms", body, task)) << all_log_text();
  EXPECT_TRUE(vrm->wait_task(task, nullptr, 60)) << all_log_text();
  return task.vm_uri;
}

bool VM_Restore_Test::vm_exists(const std::string& vm_uri)
{
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (v.get_obj().at("uri").get_str() == vm_uri)
      return true;
  return false;
}

void VM_Restore_Test::delete_vm(const std::string& vm_uri)
{
  const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
  ASSERT_TRUE(vrm);
  fusioncompute::Vrm_Task task;
  ASSERT_TRUE(vrm->delete_resource(vm_uri, task));
  ASSERT_TRUE(vrm->wait_task(task, nullptr, 60));
}

std::map<std::string, std::string> VM_Restore_Test::disk_files(const std::string& vm_uri)
{
  fusioncompute::FusionCompute_VM vm;
  EXPECT_TRUE(vc_.get_vm(vm_uri, vm)) << vm_uri;
  const json_spirit::Object state = sim_state();
  std::map<std::string, std::string> path_by_urn;
  for (const json_spirit::Value& v : state.at("volumes").get_array())
    path_by_urn[v.get_obj().at("urn").get_str()] = v.get_obj().at("path").get_str();
  std::map<std::string, std::string> out;
  for (const fusioncompute::Volume_var& v : vm.volumes())
    out[vm_uri == VM1 ? v->uuid : v->name] = path_by_urn[v->urn];
  return out;
}

std::map<std::string, std::string> VM_Restore_Test::vm1_volume_ids()
{
  std::map<std::string, std::string> out;
  const json_spirit::Object state = sim_state();
  // Only volumes whose vm field is VM1's simulator id are kept.
  for (const json_spirit::Value& v : state.at("volumes").get_array())
    if (v.get_obj().at("vm").get_str() == "i-00000001")
      out[v.get_obj().at("uuid").get_str()] = last_segment(v.get_obj().at("urn").get_str());
  return out;
}

namespace {

std::string hex_of(const unsigned char* md, unsigned int len)
{
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble, then low nibble: 0x5a gives "5a".
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

} // namespace

std::vector<std::string> VM_Restore_Test::mib_digests(const std::string& path)
{
  std::vector<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  std::vector<unsigned char> buf(1 << 20);
  struct stat st {};
  // If fstat fails, size is 0, so no MiB counts as a hole and every MiB is read.
  const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  std::string hole;  // the digest of a MiB of zeros
  for (;;) {
    const off_t at = static_cast<off_t>(out.size()) << 20;
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    // A MiB is taken as a hole only when it lies wholly inside the file and lseek finds no data
    // before its end (or fails with no data after at). The zero digest is made once and reused;
    // for example, a 3 MiB file with a hole in its middle MiB gives [d0, zeros, d2].
    if (at + static_cast<off_t>(buf.size()) <= size && (data < 0 || data >= at + static_cast<off_t>(buf.size()))) {
      // A whole MiB of hole reads as zeros.
      if (hole.empty()) {
        const std::vector<unsigned char> zeros(buf.size(), 0);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(zeros.data(), zeros.size(), md, &len, EVP_sha256(), nullptr);
        hole = hex_of(md, len);
      }
      out.push_back(hole);
      continue;
    }
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    // End of file or a read error ends the list; a last partial MiB is hashed over its n bytes
    // only.
    if (n <= 0)
      break;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(buf.data(), static_cast<std::size_t>(n), md, &len, EVP_sha256(), nullptr);
    out.push_back(hex_of(md, len));
  }
  ::close(fd);
  return out;
}

std::string VM_Restore_Test::snapshot_sha(const std::string& snapshot_id,
                                          const std::string& volume_id)
{
  const std::string file = sim_.data_dir() + "/snapshots/" + snapshot_id + "/" + volume_id + ".img";
  // Keyed by the whole snapshot file path, so one cache serves every snapshot and volume.
  const auto it = sha_cache_.find(file);
  if (it != sha_cache_.end())
    return it->second;
  return sha_cache_[file] = testbed::disk_digest(file);
}

void VM_Restore_Test::scribble_over_vm1()
{
  for (const char* vol : {"vol1", "vol2"}) {
    // Each write is 3 MiB of 0x5a. The last offset ends exactly at 1 GiB, and the third falls
    // inside the range make_chain zeroed, so a restore must bring back both data and zeros.
    for (unsigned long long off : {0ull,                            // held by the full set
                                   (60ull << 20) + 4096,            // held by later sets only
                                   (451ull << 21) + 100,            // zeroed by a later set
                                   500ull << 20,                    // held by no set
                                   (1ull << 30) - (3ull << 20)}) {  // the last MiBs
      json_spirit::Object body;
      body["volume"] = vol;
      body["offset"] = off;
      body["length"] = 3 << 20;
      body["byte"] = 0x5a;
      const json_spirit::Value v(body);
      control("POST", "disk", &v);
    }
  }
}

void VM_Restore_Test::expect_vm_equals_snapshot(const std::string& vm_uri,
                                                const std::string& snapshot_id)
{
  const std::map<std::string, std::string> ids = vm1_volume_ids();
  const std::map<std::string, std::string> files = disk_files(vm_uri);
  std::size_t compared = 0;
  for (const auto& id : ids) {
    if (id.second == "vol4")
      continue;  // the independent disk is never backed up
    const auto f = files.find(id.first);
    // ASSERT ends the check at the first volume with no disk.
    ASSERT_NE(f, files.end()) << "no disk for volume " << id.first;
    EXPECT_EQ(testbed::disk_digest(f->second), snapshot_sha(snapshot_id, id.second))
      << id.second << " of " << vm_uri << " differs from snapshot " << snapshot_id;
    ++compared;
  }
  // Two volumes are expected besides vol4; a different count means disks went missing or extra
  // ones were compared.
  EXPECT_EQ(compared, 2u);
}

} // namespace servant_test
