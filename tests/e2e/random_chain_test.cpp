// Randomized backup chains: a seeded draw of a VM (disk kinds, sizes, workers per disk, the DSWare
// volumes' block size), the backup's read buffer size, a chain of backup types (cumulatives
// between incrementals, now and then one that reads only the blocks holding data), the job
// definitions the backups run under (one run again and again, as a schedule runs it; one per
// backup; or a mix) and writes between the backups (small, large, at the disk's ends, across
// block and read-buffer boundaries, overwrites, zeroed ranges, and ranges put back to what they
// held before a write: zeros or earlier data). Now and then an earlier point is restored over the
// original VM in the middle of the chain, and the chain goes on from there. The block sizes move
// the change-block, chunk-image frame and partition boundaries, and the read buffer the reads,
// against the writes. The test models every disk's bytes and keeps the model of each point.
// Every point of the chain is proved by replaying its chain from the chunk images and comparing
// the digest of the disk it gives back (testbed::disk_digest: as exact as SHA-256 of the whole
// disk, at the cost of the blocks that hold data) with the model's at the backup; then an earlier
// point is restored through the restore servant's VM job into a new VM and a random one over the
// original after more writes, compared the same way.
//   FC_CHAIN_SEED=N   replays seed N alone (the failure message names it)
//   FC_CHAIN_RUNS=N   runs seeds 1..N (a longer run; default 3)
#include "tests/e2e/disk_model.h"
#include "testbed/demo/chain_proof.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/fusioncompute/agent/servant/vm_restore.h"
#include "platform/host/host_settings.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const auto* const scratch_env = ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t KIB = 1ull << 10;
constexpr std::uint64_t BLOCK = 2 * MIB;  // NFS change bitmap and FusionOne granule
// The VBS tool reports a volume's own block size; the change blocks, the chunk images' frames and
// the partitions of a DSWare disk follow it. Sizes that do not divide the disk leave a partial
// last block.
const std::uint64_t VBS_BLOCK_SIZES[] = {64 * KIB, 96 * KIB, 256 * KIB, MIB, 1536 * KIB, 2 * MIB, 3 * MIB, 4 * MIB};
// The job's "read_buffer_size": aligned with the block size, odd (its lcm with the block size is
// used), or smaller than a block.
const std::uint64_t READ_BUFFER_SIZES[] = {64 * KIB, 768 * KIB, MIB + 512 * KIB, 2 * MIB, 3 * MIB, 8 * MIB};

struct Drawn_Disk {
  std::string id;
  std::string datastore;
  std::uint64_t size = 0;
  std::string uuid;
};

std::vector<unsigned> seeds()
{
  if (const char* s = std::getenv("FC_CHAIN_SEED"))
    return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
  unsigned runs = 3;
  if (const char* r = std::getenv("FC_CHAIN_RUNS"))
    runs = static_cast<unsigned>(std::strtoul(r, nullptr, 10));
  std::vector<unsigned> out;
  for (unsigned i = 1; i <= runs; ++i)
    out.push_back(i);
  return out;
}

std::string bytes_of(std::mt19937_64& gen, std::size_t n)
{
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

// One VM of the test world, i-00000001, with one 1 GiB disk per datastore given, and a pool in a
// scratch folder (removed at the end): the backups, restores and proofs a chain test runs on it.
// Every write goes through write(), which keeps a model of each disk's bytes.
class Chain_VM {
public:
  struct Point {
    std::string set_uuid;
    std::string def_id;                  // the definition whose run made it
    std::vector<e2e::Disk_Model> disks;  // the modelled disks at the backup
    std::vector<std::string> digest;     // their digests, which the source disks had then
  };

  Chain_VM(const std::string& tag, const std::vector<std::string>& datastores, std::uint64_t vbs_block,
           const std::string& vm_uuid)
    : work_(std::filesystem::temp_directory_path().string() + "/fc-chain-" + std::to_string(::getpid()) + "-" +
            tag),
      vm_uuid_(vm_uuid), vbs_block_(vbs_block)
  {
    for (std::size_t i = 0; i < datastores.size(); ++i) {
      Drawn_Disk d;
      d.id = "vol-r" + std::to_string(i);
      d.datastore = datastores[i];
      // 1 GiB, the smallest disk VRM makes (its sizes are whole GiBs); a digest costs what the
      // disk's data costs.
      d.size = 1ull << 30;
      disks_.push_back(d);
      models_.emplace_back(d.size);
    }
  }
  ~Chain_VM()
  {
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }
  Chain_VM(const Chain_VM&) = delete;
  Chain_VM& operator=(const Chain_VM&) = delete;

  bool start(std::string& error)
  {
    std::filesystem::create_directories(work_ + "/pool");
    json_spirit::Array disk_docs;
    for (std::size_t i = 0; i < disks_.size(); ++i) {
      json_spirit::Object d;
      d["id"] = disks_[i].id;
      d["name"] = "disk-" + std::to_string(i);
      d["quantityGB"] = static_cast<int>(disks_[i].size >> 30);
      d["datastore"] = disks_[i].datastore;
      d["sequenceNum"] = static_cast<int>(i + 1);
      disk_docs.push_back(d);
    }
    std::ifstream in(WORLD_SCENARIO);
    std::stringstream text;
    text << in.rdbuf();
    json_spirit::Value scenario;
    if (!json_spirit::read(text.str(), scenario) || scenario.type() != json_spirit::obj_type) {
      error = "the world scenario does not read";
      return false;
    }
    json_spirit::Object vm;
    vm["id"] = "i-00000001";
    vm["name"] = "vm-random";
    vm["uuid"] = vm_uuid_;
    vm["status"] = "running";
    vm["host"] = "h1";
    vm["disks"] = disk_docs;
    scenario.get_obj()["vms"] = json_spirit::Array{vm};
    {
      std::ofstream out(work_ + "/scenario.json");
      out << json_spirit::write(scenario);
    }
    world_ = std::make_unique<testbed::World>(testbed::World_Options{work_ + "/scenario.json", true, vbs_block_});
    if (!world_->start()) {
      error = world_->error();
      return false;
    }
    Host_Settings_Data settings = world_->host_settings(true);
    settings.storage_pools[demo::CHAIN_POOL_UUID] = {demo::CHAIN_POOL_UUID, "pool", work_ + "/pool", {}};
    Host_Settings::instance().set(settings);
    for (Drawn_Disk& d : disks_)
      d.uuid = world_->volume_state(d.id).at("uuid").get_str();
    return true;
  }

  testbed::World& world() { return *world_; }
  const std::vector<Drawn_Disk>& disks() const { return disks_; }
  const std::string& vm_uuid() const { return vm_uuid_; }

  // Writes into the disk and its model.
  bool write(const std::string& disk, std::uint64_t offset, const std::string& bytes)
  {
    for (std::size_t k = 0; k < disks_.size(); ++k)
      if (disks_[k].id == disk)
        return models_[k].write(offset, bytes) && world_->write_disk(disk, offset, bytes);
    return false;
  }
  // The modelled bytes of a disk now.
  std::string modelled(const std::string& disk, std::uint64_t offset, std::uint64_t length) const
  {
    for (std::size_t k = 0; k < disks_.size(); ++k)
      if (disks_[k].id == disk)
        return models_[k].read(offset, length);
    return std::string();
  }

  // A backup of the VM, a run of definition def_id; the point keeps the modelled disks, whose
  // digests must be the source disks' at the backup.
  bool backup(Job_Definition_Subtype type, bool valid_data, int workers, std::uint64_t read_buffer,
              const std::string& def_id, Point& point, std::string& error)
  {
    point = Point();
    point.def_id = def_id;
    point.disks = models_;
    for (std::size_t k = 0; k < disks_.size(); ++k) {
      std::string digest;
      if (!world_->disk_digest(disks_[k].id, digest)) {
        error = "the simulator cannot digest " + disks_[k].id;
        return false;
      }
      point.digest.push_back(point.disks[k].digest());
      if (point.digest.back() != digest) {
        error = "the disk " + disks_[k].id + " does not hold what the test wrote into it (model " +
                point.digest.back() + ", disk " + digest + ")";
        return false;
      }
    }
    if (!demo::make_job_files(def_id, vm_uuid_, error))
      return false;
    json_spirit::Value result;
    bool ok = false;
    {
      fusioncompute::VM_Backup_Param param =
        demo::backup_params(*world_, work_ + "/pool", "i-00000001", "vm-random", type, def_id, workers);
      param.read_buffer_size_ = static_cast<std::int32_t>(read_buffer);
      param.valid_data_backup_ = valid_data;
      fusioncompute::VM_Backup b(std::move(param));
      b.storage_map(demo::storage_rows(*world_));
      point.set_uuid = b.bset_uuid_string();
      ok = b.backup(result);
    }
    if (!ok)
      error = "the backup failed: " + json_spirit::write(result);
    return ok;
  }

  // Replays the point's chain from the chunk images and compares every disk with the source.
  void expect_replay(const Point& point, const std::string& name)
  {
    for (std::size_t k = 0; k < disks_.size(); ++k) {
      demo::Replayed_Disk replayed;
      std::string error;
      ASSERT_TRUE(demo::replay_disk(work_ + "/pool", vm_uuid_, point.set_uuid, disks_[k].uuid, disks_[k].size,
                                    work_ + "/replay.img", replayed, error, demo::Proof::digest))
        << error;
      EXPECT_EQ(replayed.digest, point.digest[k])
        << name << " (definition " << point.def_id << ") disk " << disks_[k].id << " (" << disks_[k].datastore
        << ") differs";
    }
  }

  // Restores a point through the restore servant's VM job, over the original VM (whose disks are
  // then the point's) or into a new one, and compares every disk with the point's model.
  void expect_restore(const Point& point, bool original, const std::string& def_id, const std::string& name)
  {
    std::string uri = std::string("/service/sites/") + testbed::World::SITE + "/vms/i-00000001";
    std::string error;
    if (!original)
      ASSERT_TRUE(demo::create_target_vm(*world_, vm_uuid_, point.set_uuid, "vm-restored-" + def_id, uri, error))
        << error;
    std::vector<std::string> uuids;
    for (const Drawn_Disk& d : disks_)
      uuids.push_back(d.uuid);
    std::string target_uuid;
    std::map<std::string, std::string> volumes;
    ASSERT_TRUE(demo::target_volumes(*world_, uri, uuids, original, target_uuid, volumes, error)) << error;
    ASSERT_TRUE(demo::make_job_files(def_id, target_uuid, error)) << error;
    // The job stops a VM before it restores over it; the servant writes only a stopped VM.
    if (original)
      ASSERT_TRUE(world_->set_vm_status("i-00000001", "stopped"));
    json_spirit::Value result;
    bool ok = false;
    {
      fusioncompute::VM_Restore r(demo::restore_params(*world_, work_ + "/pool", "i-00000001", "vm-random",
                                                       vm_uuid_, point.set_uuid, uri, original, def_id));
      r.storage_map(demo::storage_rows(*world_));
      ok = r.restore(result);
    }
    if (original) {
      models_ = point.disks;
      ASSERT_TRUE(world_->set_vm_status("i-00000001", "running"));
    }
    ASSERT_TRUE(ok) << name << ": " << json_spirit::write(result);
    for (std::size_t k = 0; k < disks_.size(); ++k) {
      ASSERT_EQ(volumes.count(disks_[k].uuid), 1u) << "the target has no disk for " << disks_[k].id;
      std::string digest;
      ASSERT_TRUE(world_->disk_digest(volumes[disks_[k].uuid], digest)) << "the simulator cannot digest "
                                                                        << volumes[disks_[k].uuid];
      EXPECT_EQ(digest, point.digest[k]) << name << " (definition " << point.def_id << "): restored disk "
                                         << disks_[k].id << " (" << disks_[k].datastore << ") differs";
    }
  }

private:
  std::string work_;
  std::string vm_uuid_;
  std::uint64_t vbs_block_;
  std::vector<Drawn_Disk> disks_;
  std::vector<e2e::Disk_Model> models_;  // by disk: what the test wrote into it
  std::unique_ptr<testbed::World> world_;
};

// The datastores of the disk kinds this build backs up (FusionOne only with a running cluster).
std::vector<std::string> chain_datastores()
{
  std::vector<std::string> out = {"ds-nfs"};
  if (FC_E2E_BLOCK_KINDS) {
    out.push_back("ds-dsware");
    const char* ceph = std::getenv("FC_CEPH_DIR");
    if (ceph != nullptr && !std::filesystem::exists(std::string(ceph) + "/SKIP"))
      out.push_back("ds-f1");
  }
  return out;
}

bool restorable(const std::vector<Drawn_Disk>& disks)
{
  for (const Drawn_Disk& d : disks)
    if (!FC_E2E_RESTORE_KINDS && d.datastore != "ds-nfs")
      return false;
  return true;
}

class Random_Chain : public ::testing::Test {
protected:
  void SetUp() override { (void)scratch_env; }

  // One seed's run; failures carry the seed.
  void run_seed(unsigned seed)
  {
    SCOPED_TRACE("replay with FC_CHAIN_SEED=" + std::to_string(seed));
    std::mt19937_64 gen(seed);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return lo + gen() % (hi - lo + 1); };

    // The VM: 1 to 3 disks of the kinds this build backs up, 1 GiB each.
    const std::vector<std::string> datastores = chain_datastores();
    std::vector<std::string> kinds(pick(1, 3));
    // Half the VMs with as many disks as kinds have one disk of each kind.
    const bool each_kind = kinds.size() == datastores.size() && pick(0, 1) == 1;
    for (std::size_t i = 0; i < kinds.size(); ++i)
      kinds[i] = each_kind ? datastores[i] : datastores[pick(0, datastores.size() - 1)];
    const int workers = static_cast<int>(pick(1, 4));
    const std::uint64_t vbs_block = VBS_BLOCK_SIZES[pick(0, std::size(VBS_BLOCK_SIZES) - 1)];
    const std::uint64_t read_buffer = READ_BUFFER_SIZES[pick(0, std::size(READ_BUFFER_SIZES) - 1)];
    // Writes across boundaries of each unit the backup cuts by.
    const std::uint64_t units[] = {BLOCK, vbs_block, read_buffer};

    Chain_VM chain_vm(std::to_string(seed), kinds, vbs_block,
                      "5c1d0e2a-0000-4000-8000-00000000c0" + std::to_string(seed % 100 / 10) + std::to_string(seed % 10));
    std::string start_error;
    ASSERT_TRUE(chain_vm.start(start_error)) << start_error;
    const std::vector<Drawn_Disk>& disks = chain_vm.disks();

    // The chain: a full backup, then 2 to 4 more of any type; a subsequent one that reads only
    // the blocks holding data now and then (it starts a chain of its own); one restore of an
    // earlier point over the original before a backup in a third of the runs.
    std::vector<Job_Definition_Subtype> chain = {JOB_DEFINITION_SUBTYPE_FULL};
    for (std::uint64_t i = pick(2, 4); i > 0; --i)
      chain.push_back(static_cast<Job_Definition_Subtype>(pick(1, 3)));
    // Not with a FusionOne disk: such a set holds every byte of the RBD image, and its restore
    // would fill the test cluster's 1 GiB memory store with zeros.
    bool has_rbd = false;
    for (const Drawn_Disk& d : disks)
      has_rbd = has_rbd || d.datastore == "ds-f1";
    std::vector<bool> data_only(chain.size(), false);
    for (std::size_t i = 1; i < chain.size(); ++i)
      data_only[i] = !has_rbd && chain[i] != JOB_DEFINITION_SUBTYPE_FULL && pick(0, 5) == 0;
    const bool can_restore = restorable(disks);
    const std::size_t restore_before = can_restore && pick(0, 2) == 0 ? pick(1, chain.size() - 1) : 0;
    // The definitions the backups run under: in half the runs one, run again and again as a
    // schedule runs it; else a mix of two shared ones (a weekly full job and a nightly one, say)
    // and backups under a definition of their own, or each backup under its own.
    const std::uint64_t sharing = pick(0, 3);
    std::vector<std::string> def_tags;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::uint64_t t = sharing <= 1 ? 0 : sharing == 2 ? pick(0, 2) : 3;
      def_tags.push_back(t == 0 ? "s" : t == 1 ? "t" : std::to_string(i));
    }

    std::string description = "workers " + std::to_string(workers) + ", VBS block " +
                              std::to_string(vbs_block / KIB) + "K, read buffer " +
                              std::to_string(read_buffer / KIB) + "K, disks";
    for (const Drawn_Disk& d : disks)
      description += " " + d.datastore + ":" + std::to_string(d.size >> 30) + "G";
    description += ", chain";
    for (std::size_t i = 0; i < chain.size(); ++i)
      description += std::string(i == restore_before && i > 0 ? " R" : "") + " " +
                     std::to_string(static_cast<int>(chain[i])) + (data_only[i] ? "d" : "");
    description += ", definitions";
    for (const std::string& t : def_tags)
      description += " " + t;
    SCOPED_TRACE(description);
    std::printf("seed %u: %s\n", seed, description.c_str());
    if (!can_restore)
      std::printf("seed %u: no restore (this build's restore servant does not write %s disks)\n", seed,
                  "DSWare or FusionOne");

    // Dirt a restore over the original has to overwrite or clear.
    const auto dirty = [&] {
      for (const Drawn_Disk& d : disks) {
        const std::uint64_t length = pick(1, 3 * MIB);
        ASSERT_TRUE(chain_vm.write(d.id, pick(0, d.size - length), bytes_of(gen, length)));
      }
    };
    std::vector<Chain_VM::Point> points;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> written;  // for overwrites
    // What a write replaced: writing it back returns the range to earlier content (zeros or
    // older data), which change tracking need not report against every earlier set.
    struct Replaced {
      std::string disk;
      std::uint64_t offset = 0;
      std::string bytes;
    };
    std::vector<Replaced> replaced;
    const auto write = [&](const std::string& disk, std::uint64_t offset, const std::string& bytes) {
      Replaced r{disk, offset, std::string()};
      if (bytes.size() <= 4 * MIB && (r.bytes = chain_vm.modelled(disk, offset, bytes.size())) != bytes)
        replaced.push_back(std::move(r));
      return chain_vm.write(disk, offset, bytes);
    };
    for (std::size_t step = 0; step < chain.size(); ++step) {
      if (step > 0 && step == restore_before) {
        // The VM goes back to an earlier point; the chain goes on from there.
        const std::size_t i = pick(0, step - 1);
        SCOPED_TRACE("restore of point " + std::to_string(i) + " over the original before backup " +
                     std::to_string(step));
        dirty();
        if (HasFatalFailure())
          return;
        chain_vm.expect_restore(points[i], true, "restore-" + std::to_string(seed) + "-mid",
                                "point " + std::to_string(i) + " over the original");
        if (HasFatalFailure())
          return;
      }
      for (std::uint64_t n = pick(2, 6); n > 0; --n) {
        const Drawn_Disk& d = disks[pick(0, disks.size() - 1)];
        std::uint64_t offset = 0, length = 0;
        bool zero = false;
        const std::uint64_t kind = pick(0, 7);
        if (kind >= 6 && !replaced.empty()) {
          // Back to what an earlier write replaced.
          const Replaced& r = replaced[pick(0, replaced.size() - 1)];
          ASSERT_TRUE(chain_vm.write(r.disk, r.offset, r.bytes)) << r.disk << " at " << r.offset;
          continue;
        }
        switch (kind) {
        case 0: length = pick(1, 4096); offset = pick(0, d.size - length); break;               // small
        case 1: length = pick(MIB, 5 * MIB); offset = pick(0, d.size - length); break;          // large
        case 2: length = pick(1, 64 * 1024); offset = pick(0, 1) ? 0 : d.size - length; break;  // an end
        case 3: {                                                                                // a boundary
          const std::uint64_t unit = units[pick(0, std::size(units) - 1)];
          const std::uint64_t boundary = unit * pick(1, d.size / unit - 1);
          const std::uint64_t before = pick(1, 8192);
          length = before + pick(1, 8192);
          offset = boundary - before;
          break;
        }
        case 4:                                                                                  // overwrite
          if (!written.empty()) {
            const auto& w = written[pick(0, written.size() - 1)];
            const Drawn_Disk* wd = nullptr;
            for (const Drawn_Disk& x : disks)
              if (x.id == w.first)
                wd = &x;
            offset = w.second.first + pick(0, w.second.second - 1);
            length = std::min<std::uint64_t>(pick(1, 256 * 1024), wd->size - offset);
            ASSERT_TRUE(write(wd->id, offset, bytes_of(gen, length)));
            continue;
          }
          length = 4096;
          offset = 0;
          break;
        default: zero = true; length = pick(1, 3 * MIB); offset = pick(0, d.size - length); break;  // zeroed
        }
        ASSERT_TRUE(write(d.id, offset, zero ? std::string(length, '\0') : bytes_of(gen, length)))
          << d.id << " at " << offset;
        written.push_back({d.id, {offset, length}});
      }

      Chain_VM::Point point;
      std::string error;
      ASSERT_TRUE(chain_vm.backup(chain[step], !data_only[step], workers, read_buffer,
                                  "chain-" + std::to_string(seed) + "-" + def_tags[step], point, error))
        << "backup " << step << ": " << error;
      points.push_back(point);
    }

    // Every point, oldest first, gives back the disks as they were at its backup.
    for (std::size_t i = 0; i < points.size(); ++i) {
      chain_vm.expect_replay(points[i], "point " + std::to_string(i));
      if (HasFatalFailure())
        return;
    }

    // An earlier point (not the latest) restored into a new VM, then a random one over the
    // original after more writes.
    const std::pair<std::size_t, bool> restores[] = {{pick(0, points.size() - 2), false},
                                                     {pick(0, points.size() - 1), true}};
    for (const auto& [i, original] : restores) {
      if (!can_restore)
        break;
      const std::string name =
        "restore of point " + std::to_string(i) + (original ? " over the original" : " into a new VM");
      if (original)
        dirty();
      if (HasFatalFailure())
        return;
      const std::string def_id =
        "restore-" + std::to_string(seed) + "-" + std::to_string(i) + (original ? "-original" : "-new");
      chain_vm.expect_restore(points[i], original, def_id, name);
      if (HasFatalFailure())
        return;
    }
  }
};

TEST_F(Random_Chain, EveryPointGivesBackTheDiskAsItWas)
{
  testbed::Log_Capture log;
  for (unsigned seed : seeds()) {
    run_seed(seed);
    if (HasFailure()) {
      for (const testbed::Log_Line& l : log.lines())
        std::fprintf(stderr, "%s", l.text.c_str());
      return;
    }
    log.clear();
  }
}

} // namespace

namespace {

// Fixed sequences on a VM with one disk of each kind, its backups runs of one definition, where
// blocks a cumulative set holds go back to their content at the next incremental's base (written
// back to zeros, or by a restore of the full point over the original) before that incremental:
// its restore must not put the cumulative's bytes back. Every point is replayed, the last one
// restored into a new VM.
TEST(Chain_Sequences, BlocksBackToTheirBaseContentAfterACumulative)
{
  struct Row {
    const char* name;
    bool restore_full;  // else: the range is written back to zeros
    const char* vm_uuid;
  } rows[] = {
      {"written back to zeros", false, "5c1d0e2a-0000-4000-8000-00000000d001"},
      {"the full point restored over the original", true, "5c1d0e2a-0000-4000-8000-00000000d002"},
  };
  std::mt19937_64 gen(28);
  const std::string range = bytes_of(gen, 300000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Chain_VM vm(std::string("seq-") + (row.restore_full ? "restore" : "zeros"), chain_datastores(), 0, row.vm_uuid);
    std::string error;
    ASSERT_TRUE(vm.start(error)) << error;
    if (row.restore_full && !restorable(vm.disks())) {
      std::printf("no restore over the original: this build's restore servant does not write every disk kind\n");
      continue;
    }
    const auto write_all = [&](std::uint64_t offset, const std::string& bytes) {
      for (const Drawn_Disk& d : vm.disks())
        ASSERT_TRUE(vm.write(d.id, offset, bytes)) << d.id << " at " << offset;
    };
    const auto backup = [&](Job_Definition_Subtype type, const char* tag, Chain_VM::Point& point) {
      ASSERT_TRUE(vm.backup(type, true, 2, 2 * MIB, std::string("seq-") + row.vm_uuid, point, error))
        << tag << ": " << error;
    };
    Chain_VM::Point full, inc1, cum, inc2;
    backup(JOB_DEFINITION_SUBTYPE_FULL, "full", full);
    write_all(8 * MIB, bytes_of(gen, 4096));
    backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL, "inc1", inc1);
    write_all(512 * MIB, range);
    write_all((1ull << 30) - 1, std::string(1, '\x5a'));
    backup(JOB_DEFINITION_SUBTYPE_CUMULATIVE, "cum", cum);
    if (HasFatalFailure())
      return;
    if (row.restore_full)
      vm.expect_restore(full, true, std::string("seq-") + row.vm_uuid + "-restore-full", "the full point");
    else
      write_all(512 * MIB, std::string(range.size(), '\0'));
    write_all(900 * MIB, std::string(1, '\x01'));
    backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL, "inc2", inc2);
    if (HasFatalFailure())
      return;
    const std::pair<const char*, const Chain_VM::Point*> points[] = {
        {"full", &full}, {"incremental", &inc1}, {"cumulative", &cum}, {"incremental after the cumulative", &inc2}};
    for (const auto& p : points)
      vm.expect_replay(*p.second, p.first);
    if (restorable(vm.disks()))
      vm.expect_restore(inc2, false, std::string("seq-") + row.vm_uuid + "-restore-inc2",
                        "the incremental after the cumulative");
    if (HasFatalFailure())
      return;
  }
}

} // namespace
