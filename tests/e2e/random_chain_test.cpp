// Randomized backup chains: a seeded draw of a VM (disk kinds, sizes, workers per disk, the DSWare
// volumes' block size), the backup's read buffer size, a chain of backup types and writes between
// the backups (small, large, at the disk's ends, across block and read-buffer boundaries,
// overwrites, zeroed ranges). The block sizes move the change-block, chunk-image frame and
// partition boundaries, and the read buffer the reads, against the writes. Every point of the chain is proved by replaying its
// chain from the chunk images and comparing the SHA-256 of the disk it gives back with the
// source disk's at the backup; then a random point is restored through the restore servant's VM
// job into a new VM and another over the original after more writes, compared the same way.
//   FC_CHAIN_SEED=N   replays seed N alone (the failure message names it)
//   FC_CHAIN_RUNS=N   runs seeds 1..N (a longer run; default 3)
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
// the partitions of a DSWare disk follow it.
const std::uint64_t VBS_BLOCK_SIZES[] = {64 * KIB, 256 * KIB, MIB, 2 * MIB, 4 * MIB};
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
    std::vector<std::string> datastores = {"ds-nfs"};
    if (FC_E2E_BLOCK_KINDS) {
      datastores.push_back("ds-dsware");
      // FusionOne disks only as RBD images of a running cluster.
      const char* ceph = std::getenv("FC_CEPH_DIR");
      if (ceph != nullptr && !std::filesystem::exists(std::string(ceph) + "/SKIP"))
        datastores.push_back("ds-f1");
    }
    std::vector<Drawn_Disk> disks(pick(1, 3));
    json_spirit::Array disk_docs;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      disks[i].id = "vol-r" + std::to_string(i);
      disks[i].datastore = datastores[pick(0, datastores.size() - 1)];
      // 1 GiB: the simulator hashes a whole disk within its control client's 10 s low-speed limit.
      const int gib = 1;
      disks[i].size = static_cast<std::uint64_t>(gib) << 30;
      json_spirit::Object d;
      d["id"] = disks[i].id;
      d["name"] = "disk-" + std::to_string(i);
      d["quantityGB"] = gib;
      d["datastore"] = disks[i].datastore;
      d["sequenceNum"] = static_cast<int>(i + 1);
      disk_docs.push_back(d);
    }
    const int workers = static_cast<int>(pick(1, 4));
    const std::uint64_t vbs_block = VBS_BLOCK_SIZES[pick(0, std::size(VBS_BLOCK_SIZES) - 1)];
    const std::uint64_t read_buffer = READ_BUFFER_SIZES[pick(0, std::size(READ_BUFFER_SIZES) - 1)];
    // Writes across boundaries of each unit the backup cuts by.
    const std::uint64_t units[] = {BLOCK, vbs_block, read_buffer};

    std::ifstream in(WORLD_SCENARIO);
    std::stringstream text;
    text << in.rdbuf();
    json_spirit::Value scenario;
    ASSERT_TRUE(json_spirit::read(text.str(), scenario));
    json_spirit::Object vm;
    vm["id"] = "i-00000001";
    vm["name"] = "vm-random";
    vm["uuid"] = "5c1d0e2a-0000-4000-8000-00000000c0" + std::to_string(seed % 100 / 10) + std::to_string(seed % 10);
    vm["status"] = "running";
    vm["host"] = "h1";
    vm["disks"] = disk_docs;
    scenario.get_obj()["vms"] = json_spirit::Array{vm};
    const std::string work = std::filesystem::temp_directory_path().string() + "/fc-chain-" +
                             std::to_string(::getpid()) + "-" + std::to_string(seed);
    std::filesystem::create_directories(work + "/pool");
    struct Cleanup {
      std::string dir;
      ~Cleanup()
      {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{work};
    {
      std::ofstream out(work + "/scenario.json");
      out << json_spirit::write(scenario);
    }

    testbed::World world(testbed::World_Options{work + "/scenario.json", true, vbs_block});
    ASSERT_TRUE(world.start()) << world.error();
    Host_Settings_Data settings = world.host_settings(true);
    settings.storage_pools[demo::CHAIN_POOL_UUID] = {demo::CHAIN_POOL_UUID, "pool", work + "/pool", {}};
    Host_Settings::instance().set(settings);
    for (Drawn_Disk& d : disks)
      d.uuid = world.volume_state(d.id).at("uuid").get_str();

    // The chain: a full backup, then 2 to 4 more of any type.
    std::vector<Job_Definition_Subtype> chain = {JOB_DEFINITION_SUBTYPE_FULL};
    for (std::uint64_t i = pick(2, 4); i > 0; --i)
      chain.push_back(static_cast<Job_Definition_Subtype>(pick(1, 3)));

    std::string description = "workers " + std::to_string(workers) + ", VBS block " +
                              std::to_string(vbs_block / KIB) + "K, read buffer " +
                              std::to_string(read_buffer / KIB) + "K, disks";
    for (const Drawn_Disk& d : disks)
      description += " " + d.datastore + ":" + std::to_string(d.size >> 30) + "G";
    description += ", chain";
    for (Job_Definition_Subtype t : chain)
      description += " " + std::to_string(static_cast<int>(t));
    SCOPED_TRACE(description);
    std::printf("seed %u: %s\n", seed, description.c_str());

    struct Point {
      std::string set_uuid;
      std::vector<std::string> source_sha;
    };
    std::vector<Point> points;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> written;  // for overwrites
    for (std::size_t step = 0; step < chain.size(); ++step) {
      for (std::uint64_t n = pick(2, 6); n > 0; --n) {
        const Drawn_Disk& d = disks[pick(0, disks.size() - 1)];
        std::uint64_t offset = 0, length = 0;
        bool zero = false;
        switch (pick(0, 5)) {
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
            ASSERT_TRUE(world.write_disk(wd->id, offset, bytes_of(gen, length)));
            continue;
          }
          length = 4096;
          offset = 0;
          break;
        default: zero = true; length = pick(1, 3 * MIB); offset = pick(0, d.size - length); break;  // zeroed
        }
        ASSERT_TRUE(world.write_disk(d.id, offset, zero ? std::string(length, '\0') : bytes_of(gen, length)))
          << d.id << " at " << offset;
        written.push_back({d.id, {offset, length}});
      }

      Point point;
      for (const Drawn_Disk& d : disks) {
        std::string sha, error;
        ASSERT_TRUE(demo::source_sha(world, d.id, sha, error)) << error;
        point.source_sha.push_back(sha);
      }
      const std::string def_id = "chain-" + std::to_string(seed) + "-" + std::to_string(step);
      std::string error;
      ASSERT_TRUE(demo::make_job_files(def_id, vm["uuid"].get_str(), error)) << error;
      json_spirit::Value result;
      bool ok = false;
      {
        fusioncompute::VM_Backup_Param param = demo::backup_params(world, work + "/pool", "i-00000001",
                                                                   "vm-random", chain[step], def_id, workers);
        param.read_buffer_size_ = static_cast<std::int32_t>(read_buffer);
        fusioncompute::VM_Backup b(std::move(param));
        b.storage_map(demo::storage_rows(world));
        point.set_uuid = b.bset_uuid_string();
        ok = b.backup(result);
      }
      ASSERT_TRUE(ok) << "backup " << step << " failed: " << json_spirit::write(result);
      points.push_back(point);
    }

    // Every point, oldest first, gives back the disks as they were at its backup.
    for (std::size_t i = 0; i < points.size(); ++i)
      for (std::size_t k = 0; k < disks.size(); ++k) {
        demo::Replayed_Disk replayed;
        std::string error;
        ASSERT_TRUE(demo::replay_disk(work + "/pool", vm["uuid"].get_str(), points[i].set_uuid, disks[k].uuid,
                                      disks[k].size, work + "/replay.img", replayed, error))
          << error;
        EXPECT_EQ(replayed.sha, points[i].source_sha[k]) << "point " << i << " disk " << disks[k].id << " differs";
      }

    // A random point restored into a new VM, and another over the original after more writes
    // (dirt the restore has to overwrite or clear).
    std::vector<std::string> uuids;
    for (const Drawn_Disk& d : disks)
      uuids.push_back(d.uuid);
    bool restorable = true;
    for (const Drawn_Disk& d : disks)
      if (!FC_E2E_RESTORE_KINDS && d.datastore != "ds-nfs")
        restorable = false;
    if (!restorable)
      std::printf("seed %u: no restore (this build's restore servant does not write %s disks)\n", seed,
                  "DSWare or FusionOne");
    for (const bool original : {false, true}) {
      if (!restorable)
        break;
      const std::size_t i = pick(0, points.size() - 1);
      SCOPED_TRACE(std::string("restore of point ") + std::to_string(i) + (original ? " over the original" : " into a new VM"));
      std::string uri = std::string("/service/sites/") + testbed::World::SITE + "/vms/i-00000001";
      std::string error;
      if (original) {
        for (const Drawn_Disk& d : disks) {
          const std::uint64_t length = pick(1, 3 * MIB);
          ASSERT_TRUE(world.write_disk(d.id, pick(0, d.size - length), bytes_of(gen, length)));
        }
      } else {
        ASSERT_TRUE(demo::create_target_vm(world, vm["uuid"].get_str(), points[i].set_uuid, "vm-restored", uri, error))
          << error;
      }
      std::string target_uuid;
      std::map<std::string, std::string> volumes;
      ASSERT_TRUE(demo::target_volumes(world, uri, uuids, original, target_uuid, volumes, error)) << error;
      const std::string def_id = "restore-" + std::to_string(seed) + (original ? "-original" : "-new");
      ASSERT_TRUE(demo::make_job_files(def_id, target_uuid, error)) << error;
      json_spirit::Value result;
      bool ok = false;
      {
        fusioncompute::VM_Restore r(demo::restore_params(world, work + "/pool", "i-00000001", "vm-random",
                                                         vm["uuid"].get_str(), points[i].set_uuid, uri, original,
                                                         def_id));
        r.storage_map(demo::storage_rows(world));
        ok = r.restore(result);
      }
      ASSERT_TRUE(ok) << json_spirit::write(result);
      for (std::size_t k = 0; k < disks.size(); ++k) {
        ASSERT_EQ(volumes.count(disks[k].uuid), 1u) << "the target has no disk for " << disks[k].id;
        std::string sha;
        ASSERT_TRUE(demo::source_sha(world, volumes[disks[k].uuid], sha, error)) << error;
        EXPECT_EQ(sha, points[i].source_sha[k]) << "restored disk " << disks[k].id << " differs";
      }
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
