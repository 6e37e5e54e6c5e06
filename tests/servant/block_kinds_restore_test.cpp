// Restores of a VM with one disk of each kind: every set of a chain, into a new VM and onto the
// original VM overwritten with a pattern, gives disks whose digest is that of the disk at the
// set's snapshot (the VBS fake's volume file, the RBD image read whole, the NFS disk file).
#include "block_kinds_fixture.h"

#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/servant/chunk_restore.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_libs.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/host/host_settings.h"
#include "platform/json/json_parser.h"
#include "testbed/cna_server/cna_wire.h"
#include "testbed/fixtures/disk_digest.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>

namespace block_kinds_test {
namespace {

using fusioncompute::VM_Restore;
using fusioncompute::VM_Restore_Param;

constexpr unsigned long long GiB = 1024 * MiB;

class Block_Kinds_Restore_Test : public Block_Kinds_Test {
protected:
  void SetUp() override
  {
    Block_Kinds_Test::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(0, vc_.login("127.0.0.1", world_->vrm().http_port(), false, "admin",
                           testbed::stored_vrm_password("Admin@123").c_str(), nullptr));
    ASSERT_TRUE(ceph::Librados_Wrapper::instance()->open(nullptr, nullptr));
    ASSERT_TRUE(ceph::Librbd_Wrapper::instance()->open(nullptr, nullptr));
    Host_Settings_Data data;
    data.settings_file = "test";  // settings given: no file is read
    data.storage_pools["pool-1"] = {"pool-1", "pool", pool_dir_, {}};
    Host_Settings::instance().set(data);
  }

  void TearDown() override
  {
    Host_Settings::instance().set(Host_Settings_Data());
    Block_Kinds_Test::TearDown();
  }

  VM_Restore_Param restore_params(const std::string& res, const std::string& set_uuid,
                                  const std::string& target_uri, bool original)
  {
    const fusioncompute::VM_Backup_Param b = params(res, JOB_DEFINITION_SUBTYPE_FULL);
    VM_Restore_Param p;
    static_cast<fusioncompute::VM_Base_Param&>(p) = static_cast<const fusioncompute::VM_Base_Param&>(b);
    p.resource_uuid_ = res;
    p.backup_set_source_vm_.vm_uuid = VM_UUID;
    p.backup_set_source_vm_.vm_name = "vm-three-disks";
    p.restore_target_vm_.original_restore = original;
    p.restore_target_vm_.vm_uri = target_uri;
    p.restore_target_vm_.vm_name = original ? "vm-three-disks" : "restored";
    p.bset_uuid_ = set_uuid;
    return p;
  }

  bool restore(VM_Restore_Param p)
  {
    fusioncompute::FusionCompute_VM vm;
    EXPECT_TRUE(vc_.get_vm(p.restore_target_vm_.vm_uri, vm));
    make_job_files(p.def_id_, vm.uuid());
    // The job stops a VM before it restores over it; the servant writes only a stopped VM.
    const bool original = p.restore_target_vm_.original_restore;
    const std::string& uri = p.restore_target_vm_.vm_uri;
    const std::string id = uri.substr(uri.rfind('/') + 1);
    if (original)
      EXPECT_TRUE(world_->set_vm_status(id, "stopped"));
    VM_Restore r(std::move(p));
    r.storage_map(storage_rows());
    json_spirit::Value result;
    const bool ok = r.restore(result);
    if (original)
      EXPECT_TRUE(world_->set_vm_status(id, "running"));
    return ok;
  }

  // A VM with one disk per volume of the set, named by the backed-up volume's uuid, as the
  // restore job makes it.
  std::string create_vm(const FusionCompute_Backup_Set& set)
  {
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
    EXPECT_TRUE(json_spirit::read(R"({"name": "restored", "location": "urn:sites:W0RLD001:hosts:h1",
        "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
        "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 512},
                     "properties": {"bootFirmware": "BIOS"}, "nics": []}})",
                                  parsed));
    json_spirit::Object body = parsed.get_obj();
    (*json_spirit::object_get_object(body, "vmConfig"))["disks"] = disks;
    const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
    fusioncompute::Create_VM_Task task;
    EXPECT_TRUE(vrm && vrm->create_vm(std::string("/service/sites/") + testbed::World::SITE + "/vms", body, task));
    EXPECT_TRUE(vrm && vrm->wait_task(task, nullptr, 60));
    return task.vm_uri;
  }

  // The digest (testbed::disk_digest) of the model of a source disk after its first `count`
  // writes: only the blocks a write touched can hold anything but zeros.
  std::string model_digest(const std::string& volume, std::size_t count)
  {
    const unsigned long long B = testbed::Disk_Digest::BLOCK;
    std::set<unsigned long long> touched;
    const auto it = writes_.find(volume);
    if (it != writes_.end())
      for (std::size_t i = 0; i < std::min(count, it->second.size()); ++i)
        for (unsigned long long b = it->second[i].offset / B;
             b * B < it->second[i].offset + it->second[i].length && b * B < GiB; ++b)
          touched.insert(b);
    testbed::Disk_Digest d;
    for (const unsigned long long b : touched) {
      const std::string bytes = model(volume, b * B, std::min(B, GiB - b * B), count);
      d.block(b, bytes.data(), bytes.size());
    }
    return d.finish(GiB);
  }

  // The digest of a volume as its storage holds it: the file (NFS, VBS fake), or the RBD image
  // as the simulator reads it (only its allocated extents).
  std::string disk_digest(const std::string& volume_urn)
  {
    const json_spirit::Object st = world_->volume_state(volume_urn);
    std::string backend, path;
    json_spirit::object_get(st, "backend", backend);
    json_spirit::object_get(st, "path", path);
    if (backend != "rbd")
      return testbed::disk_digest(path, GiB);
    std::string digest;
    EXPECT_TRUE(world_->disk_digest(volume_urn, digest)) << "the simulator cannot digest " << volume_urn;
    return digest;
  }

  // Every disk of the target equals its source disk at the set's snapshot.
  void expect_disks(const std::string& target_uri, const Run& point)
  {
    fusioncompute::FusionCompute_VM source, target;
    ASSERT_TRUE(vc_.get_vm(vm_uri(), source));
    ASSERT_TRUE(vc_.get_vm(target_uri, target));
    std::map<std::string, std::string> id_by_uuid;
    for (const fusioncompute::Volume_var& v : source.volumes())
      id_by_uuid[v->uuid] = v->urn.substr(v->urn.rfind(':') + 1);
    ASSERT_EQ(target.volumes().size(), 3u);
    for (const fusioncompute::Volume_var& v : target.volumes()) {
      const std::string key = target_uri == vm_uri() ? v->uuid : v->name;
      const std::string id = id_by_uuid[key];
      SCOPED_TRACE(id + " (" + v->storage_type + ")");
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(disk_digest(v->urn), model_digest(id, point.writes_at_snapshot.at(id)));
    }
  }

  // Each point restored into a new VM, then over the original after over_original was written
  // there; both compared with the model of the disks at the point's snapshot.
  void restore_each_point(const std::string& res, std::initializer_list<const Run*> points,
                          const std::vector<Write>& over_original)
  {
    const std::map<std::string, std::vector<Write>> history = writes_;
    for (const Run* point : points) {
      SCOPED_TRACE(point->bset_uuid);
      writes_ = history;
      const std::string vm = create_vm(set_of(*point));
      ASSERT_FALSE(vm.empty());
      ASSERT_TRUE(restore(restore_params(res, point->bset_uuid, vm, false))) << log_text();
      expect_disks(vm, *point);

      write_all(over_original);
      ASSERT_TRUE(restore(restore_params(res, point->bset_uuid, vm_uri(), true))) << log_text();
      // The original now holds the set's point again.
      for (const char* v : VOLUMES)
        writes_[v].assign(history.at(v).begin(), history.at(v).begin() + point->writes_at_snapshot.at(v));
      expect_disks(vm_uri(), *point);
    }
  }

  // The target VM's volumes by the id of the source volume they restore.
  std::map<std::string, fusioncompute::Volume_var> target_volumes(const std::string& target_uri)
  {
    fusioncompute::FusionCompute_VM source, target;
    std::map<std::string, fusioncompute::Volume_var> out;
    EXPECT_TRUE(vc_.get_vm(vm_uri(), source) && vc_.get_vm(target_uri, target));
    std::map<std::string, std::string> id_by_uuid;
    for (const fusioncompute::Volume_var& v : source.volumes())
      id_by_uuid[v->uuid] = v->urn.substr(v->urn.rfind(':') + 1);
    for (const fusioncompute::Volume_var& v : target.volumes())
      out[id_by_uuid[target_uri == vm_uri() ? v->uuid : v->name]] = v;
    return out;
  }

  // The units of `unit` bytes of the model of a disk after its first `count` writes that hold a
  // byte other than zero (by index).
  std::set<unsigned long long> data_units(const std::string& volume, std::size_t count,
                                          unsigned long long unit)
  {
    std::set<unsigned long long> out;
    const std::vector<Write>& ws = writes_.at(volume);
    for (std::size_t i = 0; i < std::min(count, ws.size()); ++i)
      for (unsigned long long u = ws[i].offset / unit; u * unit < ws[i].offset + ws[i].length; ++u)
        if (!out.count(u)) {
          const std::string bytes = model(volume, u * unit, unit, count);
          if (bytes.find_first_not_of('\0') != std::string::npos)
            out.insert(u);
        }
    return out;
  }

  // [offset, offset + length) lies in the units, all of them.
  static bool within(const std::set<unsigned long long>& units, unsigned long long unit,
                     unsigned long long offset, unsigned long long length)
  {
    for (unsigned long long u = offset / unit; length > 0 && u * unit < offset + length; ++u)
      if (!units.count(u))
        return false;
    return true;
  }

  // The ranges a file holds data in (the rest is a hole).
  static std::vector<Block> file_extents(const std::string& path)
  {
    std::vector<Block> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
      return out;
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    for (off_t at = 0; at < st.st_size;) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0)
        break;
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0)
        hole = st.st_size;
      out.emplace_back(static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole - data));
      at = hole;
    }
    ::close(fd);
    return out;
  }

  // The ranges of an RBD image that hold data (its allocated extents).
  std::vector<Block> image_extents(const std::string& volume_urn)
  {
    std::string url;
    json_spirit::object_get(world_->volume_state(volume_urn), "volumeUrl", url);
    ceph::Ceph_Client c("admin", true);
    ceph::Ceph_Image img;
    std::vector<Block> out;
    EXPECT_TRUE(c.set_configs(world_->ceph_conf()) && c.connect() && c.open_image("ceph://" + url, img, true))
      << c.error_text();
    EXPECT_TRUE(img.get_changed_blocks("", out, 12, Block(0, 0), true, nullptr)) << img.error_text();
    return out;
  }

  // The CNA write requests since the last clear, as disk ranges.
  std::vector<Block> cna_writes() const
  {
    std::vector<Block> out;
    for (bool tls : {false, true})
      for (const testbed::cna::Request_Record& r : world_->cna(tls).requests())
        if (r.header.operation == testbed::cna::kOpWrite)
          out.emplace_back(r.offset, r.count);
    return out;
  }

  void clear_cna_requests()
  {
    for (bool tls : {false, true})
      world_->cna(tls).clear_requests();
  }

  fusioncompute::FusionCompute_VCenter vc_;
};

const std::vector<Write> full_writes = {
  {3 * MiB + 5, 100, 1}, {3 * MiB + 4096, 100, 2}, {9 * MiB - 1, 2 * MiB + 2, 4}, {40 * MiB + 7, 3000, 5}};
const std::vector<Write> cum_writes = {{3 * MiB + 2000, 50, 21}, {64 * MiB, 8 * KiB, 22}};
const std::vector<Write> inc_writes = {{100 * MiB + 1, 5000, 31}, {3 * MiB + 4096 + 50, 10, 32},
                                       {40 * MiB, 4 * KiB, 0, 0}};
// Over the original before it is restored: where sets hold data, where none does, the last byte.
const std::vector<Write> pattern = {{3 * MiB, 1 * MiB, 91}, {500 * MiB, 64 * KiB, 92}, {GiB - 10, 10, 93}};

TEST_F(Block_Kinds_Restore_Test, every_set_restores_into_a_new_vm_and_over_the_original)
{
  const std::string res = "res-restore";
  // The catalog keeps times in seconds and picks a set's chain by them: each set gets its own.
  const auto next_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  write_all(full_writes);
  const Run full = run(params(res, JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(full.ok) << log_text();
  next_second();
  write_all(cum_writes);
  const Run cum = run(params(res, JOB_DEFINITION_SUBTYPE_CUMULATIVE));
  ASSERT_TRUE(cum.ok) << log_text();
  next_second();
  write_all(inc_writes);
  const Run inc = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(inc.ok) << log_text();

  restore_each_point(res, {&full, &cum, &inc}, pattern);
}

// Read with valid_data_backup off, the set holds the DSWare and FusionOne disks whole, zeros
// included. Restored into a new VM, whose disks read as zeros, only the parts with data are
// written, so thin disks stay thin; over the original every byte is written, zeros too, over
// what was written there since.
TEST_F(Block_Kinds_Restore_Test, a_new_vm_gets_only_the_data_and_the_original_gets_the_zeros_too)
{
  const std::string res = "res-whole";
  write_all(full_writes);
  fusioncompute::VM_Backup_Param bp = params(res, JOB_DEFINITION_SUBTYPE_FULL);
  bp.valid_data_backup_ = false;
  const Run whole = run(std::move(bp));
  ASSERT_TRUE(whole.ok) << log_text();
  const FusionCompute_Backup_Set set = set_of(whole);
  for (const char* v : {testbed::World::DSWARE_VOLUME, testbed::World::FUSIONONE_VOLUME}) {
    unsigned long long held = 0;
    for (const FusionCompute_Backup_Set::Volume& vol : set.volumes)
      if (vol.urn.substr(vol.urn.rfind(':') + 1) == v)
        for (const Backup_Piece& p : set.pieces) {
          if (p.object != vol.uuid)
            continue;
          Client_IO_Ex io;
          Image_Block_Reader::Info info;
          ASSERT_TRUE(io.connect(pool_dir_, Client_IO_Base::Options()) &&
                      io.open(set.uri + "/" + p.path, Client_IO::OPEN_READ, 0, 0) &&
                      Image_Block_Reader::read_info(io, info))
            << io.error_text();
          io.close();
          for (const Block& b : info.ranges)
            held += b.length;
        }
    EXPECT_EQ(held, GiB) << v << ": not the whole volume";
  }
  const std::map<std::string, std::vector<Write>> history = writes_;

  // A new VM: every byte right, nothing written where the set holds only zeros.
  const std::string vm = create_vm(set);
  ASSERT_FALSE(vm.empty());
  clear_cna_requests();
  log_.clear();
  ASSERT_TRUE(restore(restore_params(res, whole.bset_uuid, vm, false))) << log_text();
  expect_disks(vm, whole);
  EXPECT_NE(log_text().find("bytes of zeros unwritten on the new disk"), std::string::npos) << log_text();
  {
    const unsigned long long U = fusioncompute::ZERO_UNIT;
    std::map<std::string, fusioncompute::Volume_var> targets = target_volumes(vm);
    const std::string nfs = testbed::World::NFS_VOLUME;
    const std::string dsware = testbed::World::DSWARE_VOLUME;
    const std::string fo = testbed::World::FUSIONONE_VOLUME;
    ASSERT_TRUE(targets[nfs] && targets[dsware] && targets[fo]);

    // NFS: the CNA writes (the test server turns zeros into holes, so the file cannot tell).
    const std::set<unsigned long long> nfs_units = data_units(nfs, whole.writes_at_snapshot.at(nfs), U);
    const std::vector<Block> sent = cna_writes();
    EXPECT_FALSE(sent.empty());
    for (const Block& b : sent)
      EXPECT_TRUE(within(nfs_units, U, b.offset, b.length)) << "NFS: zeros written at " << b.offset;

    // DSWare: the VBS fake's volume file keeps holes wherever the disk holds only zeros.
    std::string path;
    json_spirit::object_get(world_->volume_state(targets[dsware]->urn), "path", path);
    const std::set<unsigned long long> ds_units = data_units(dsware, whole.writes_at_snapshot.at(dsware), U);
    const std::vector<Block> ds_extents = file_extents(path);
    EXPECT_FALSE(ds_extents.empty());
    for (const Block& b : ds_extents)
      EXPECT_TRUE(within(ds_units, U, b.offset, b.length))
        << "DSWare: [" << b.offset << ", +" << b.length << ") allocated";

    // FusionOne: the image allocates only the objects (4 MiB) that hold data.
    const unsigned long long O = 4 * MiB;
    const std::set<unsigned long long> fo_objects = data_units(fo, whole.writes_at_snapshot.at(fo), O);
    const std::vector<Block> fo_extents = image_extents(targets[fo]->urn);
    EXPECT_FALSE(fo_extents.empty());
    for (const Block& b : fo_extents)
      EXPECT_TRUE(within(fo_objects, O, b.offset, b.length))
        << "FusionOne: [" << b.offset << ", +" << b.length << ") allocated";
  }

  // Over the original, zeros are written: a set whose held blocks hold zeros (2 MiB blocks of
  // the NFS and FusionOne disks) restored over a pattern written there, where no set holds
  // anything and at the end. (The whole-volume set stays out: written whole over the original,
  // the RBD image would fill the test cluster's memory store.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a set time of its own
  const Run held = run(params(res + "-held", JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(held.ok) << log_text();
  write_all(pattern);
  clear_cna_requests();
  log_.clear();
  ASSERT_TRUE(restore(restore_params(res + "-held", held.bset_uuid, vm_uri(), true))) << log_text();
  EXPECT_EQ(log_text().find("bytes of zeros unwritten"), std::string::npos) << log_text();
  for (const char* v : VOLUMES)
    writes_[v].assign(history.at(v).begin(), history.at(v).begin() + held.writes_at_snapshot.at(v));
  expect_disks(vm_uri(), held);
  std::vector<Block> sent = cna_writes();
  std::sort(sent.begin(), sent.end(), [](const Block& a, const Block& b) { return a.offset < b.offset; });
  unsigned long long covered = 0;
  for (const Block& b : sent)
    if (b.offset <= covered)
      covered = std::max<unsigned long long>(covered, b.offset + b.length);
  EXPECT_EQ(covered, GiB) << "NFS: the original's disk was not written whole";
}

// The device refuses the writes (a file size limit): the chunk, the disk and the restore fail.
TEST_F(Block_Kinds_Restore_Test, a_refused_device_write_fails_the_restore)
{
  const std::string res = "res-refused";
  write_all(full_writes);
  const Run full = run(params(res, JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(full.ok) << log_text();
  log_.clear();
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 2 * MiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  VM_Restore_Param p = restore_params(res, full.bset_uuid, vm_uri(), true);
  p.retry_.max_retries = 0;
  const bool ok = restore(std::move(p));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(ok);
  const std::string log = log_text();
  EXPECT_TRUE(log.find("to DSWare disk") != std::string::npos ||
              log.find("Failed to write out DSWare disk") != std::string::npos)
    << log;
}

// DSWare blocks of 3 KiB: the 1 GiB volume ends 1 KiB into its last block. A full set and a
// delta over that last block hold exactly the volume's bytes and restore exact, into a new VM
// and over the original.
class Odd_Block_Restore_Test : public Block_Kinds_Restore_Test {
protected:
  unsigned long long vbs_block() const override { return 3 * KiB; }
};

TEST_F(Odd_Block_Restore_Test, a_partial_last_dsware_block_backs_up_and_restores_exact)
{
  static_assert(GiB % (3 * KiB) == KiB, "the last block is partial");
  const std::string res = "res-odd";
  const auto next_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  write_all({{5 * MiB + 1, 3000, 71}, {GiB - 10, 10, 72}});
  const Run full = run(params(res, JOB_DEFINITION_SUBTYPE_FULL));
  ASSERT_TRUE(full.ok) << log_text();
  // Nothing past the volume's end is stored.
  const Ranges got = stored(set_of(full), testbed::World::DSWARE_VOLUME);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.rbegin()->first + got.rbegin()->second.size(), GiB);
  next_second();
  // The full kept no snapshot: this one runs as a full and keeps its own, the base of the next.
  write_all({{GiB - 2 * KiB, 100, 73}});
  const Run base = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(base.ok) << log_text();
  next_second();
  write_all({{GiB - 1, 1, 74}, {GiB - 5 * KiB, 50, 75}});
  const Run inc = run(params(res, JOB_DEFINITION_SUBTYPE_INCREMENTAL));
  ASSERT_TRUE(inc.ok) << log_text();
  EXPECT_EQ(set_of(inc).incarnation, base.bset_uuid) << "not a delta on the kept snapshot";

  restore_each_point(res, {&full, &inc}, pattern);
}

} // namespace
} // namespace block_kinds_test
