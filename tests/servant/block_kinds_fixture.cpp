/*
 * Gives each test a fresh world and keeps, per volume, the ordered list of writes made to its
 * disk, which serves as a byte model of that disk. SetUp seeds the list with the scenario's write
 * 0. write and write_all send bytes to the disk and append to the list. The header's run stores
 * each volume's list length as its snapshot point. stored reads a committed set's images back into
 * Ranges, and expect_set checks them against model and written at that point. The static next_id_
 * keeps definition, activity and catalog names distinct across all tests in one program run.
 */
#include "block_kinds_fixture.h"

#include "servant_checks.h"

#include "testbed/fixtures/scratch_root.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <algorithm>
#include <filesystem>
#include <random>

namespace block_kinds_test {

namespace {

// Registered during static initialisation, before any test runs; SetUp's void cast only references
// the variable.
const auto* const scratch_env =
  ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

} // namespace

const char* const Block_Kinds_Test::VOLUMES[3] = {testbed::World::NFS_VOLUME,
                                                  testbed::World::DSWARE_VOLUME,
                                                  testbed::World::FUSIONONE_VOLUME};

std::string bytes_of(const Write& w)
{
  // A fill of 0 to 255 takes precedence over the seed, so {offset, len, 0, 0} writes zeros.
  if (w.fill >= 0)
    return std::string(w.length, static_cast<char>(w.fill));
  // mt19937 output is fixed by the standard, so a seed always gives the same bytes and model can
  // rebuild any write's bytes from the Write alone.
  std::mt19937 gen(w.seed);
  std::string out(w.length, '\0');
  for (char& c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

void Block_Kinds_Test::SetUp()
{
  (void)scratch_env;
  testbed::World_Options o;
  o.vbs_block_size = vbs_block();
  world_ = std::make_unique<testbed::World>(o);
  ASSERT_TRUE(world_->start()) << world_->error();
  // Checked only after start succeeds, so a world that fails to start is a failure, not a skip.
  if (!world_->has_ceph())
    GTEST_SKIP() << "FusionOne disks need Ceph: " << world_->no_ceph_reason();
  // Named by the test, so each test's images land in a pool folder of their own under the scratch
  // root.
  pool_dir_ = testbed::Scratch_Root_Environment::dir() + "/pool-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(pool_dir_);
  // What the scenario wrote into each disk before the test.
  writes_[testbed::World::NFS_VOLUME] = {{0, 64 * KiB, 0, 17}};
  writes_[testbed::World::DSWARE_VOLUME] = {{0, 64 * KiB, 0, 34}};
  writes_[testbed::World::FUSIONONE_VOLUME] = {{0, 64 * KiB, 0, 51}};
}

void Block_Kinds_Test::TearDown()
{
  // Drops the world here so the next test's SetUp starts from the scenario again.
  world_.reset();
}

std::string Block_Kinds_Test::vm_uri() const
{
  return std::string("/service/sites/") + testbed::World::SITE + "/vms/" + testbed::World::VM;
}

int Block_Kinds_Test::next_id_ = 0;

fusioncompute::VM_Backup_Param Block_Kinds_Test::params(const std::string& resource,
                                                        Job_Definition_Subtype type)
{
  fusioncompute::VM_Backup_Param p;
  // Pre-increment: the first call of the program gives "def-1", "act-1" and "job-1".
  const int n = ++next_id_;
  p.def_id_ = "def-" + std::to_string(n);
  p.activity_id_ = "act-" + std::to_string(n);
  p.host_id_ = host_id_;
  p.resource_uuid_ = resource;
  p.target_device_id_ = "dev-1";
  p.access_key_ = world_->access_key();
  p.max_seconds_retry_ = 1;
  p.owner_host_ = "127.0.0.1";
  p.trans_mode_ = "lan";
  p.retry_.slot_time = 1;
  p.retry_.max_retries = 1;
  p.retry_.max_waiting_timeout = 120;
  p.sock_timeout_.recv_timeout = 30;
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = world_->vrm().http_port();
  p.vrm_info_.ssl = false;
  p.vrm_info_.username = "admin";
  p.vrm_info_.password = testbed::stored_vrm_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = type;
  p.pool_url_ = pool_dir_ + "/" + host_id_;
  p.vm_uri_ = vm_uri();
  p.vm_name_ = "vm-three-disks";
  p.catalog_.name = "job-" + std::to_string(n);
  p.catalog_.host_uuid = host_id_;
  p.catalog_.agent = "agent-1";
  p.catalog_.instance_version = "8.0";
  p.catalog_.pool_uuid = "pool-1";
  p.skip_indep_disk_ = true;
  p.parallelism_.disks_per_vm = 3;
  p.parallelism_.workers_per_disk = 2;
  return p;
}

void Block_Kinds_Test::make_job_files(const std::string& def_id, const std::string& vm_uuid)
{
  servant_test::make_job_files(def_id, vm_uuid);
}

fusioncompute::VM_Progress_Info Block_Kinds_Test::progress(const std::string& def_id,
                                                           const std::string& vm_uuid)
{
  return servant_test::progress(def_id, vm_uuid);
}

fusioncompute::Storage_Base_Map Block_Kinds_Test::storage_rows() const
{
  fusioncompute::Storage_Base_Map map;
  for (const json_spirit::Value& v : world_->storage_rows()) {
    fusioncompute::FusionCompute_Storage_Base row;
    // EXPECT, not ASSERT: a row that fails to load is still stored under its urn, and the
    // remaining rows are still read.
    EXPECT_TRUE(row.load(v));
    map[row.urn] = row;
  }
  return map;
}

void Block_Kinds_Test::write(const std::string& volume, const Write& w)
{
  // ASSERT returns from write on failure, so the model never records bytes the disk did not take.
  ASSERT_TRUE(world_->write_disk(volume, w.offset, bytes_of(w))) << volume << " at " << w.offset;
  writes_[volume].push_back(w);
}

void Block_Kinds_Test::write_all(const std::vector<Write>& writes)
{
  // Every volume gets the same writes in the same order, so write indices line up across volumes.
  for (const char* v : VOLUMES)
    for (const Write& w : writes)
      write(v, w);
}

std::string Block_Kinds_Test::model(const std::string& volume, unsigned long long offset,
                                    unsigned long long length, std::size_t count) const
{
  // Bytes no write covers stay zero, as on the fresh disk.
  std::string out(length, '\0');
  const auto it = writes_.find(volume);
  if (it == writes_.end())
    return out;
  // Writes apply in order and later ones overwrite earlier ones. For offset 3 MiB, length 4096 and
  // write {3 MiB + 5, 100}: from = 3 MiB + 5, to = 3 MiB + 105, and 100 bytes land at out[5].
  const std::size_t n = std::min(count, it->second.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Write& w = it->second[i];
    const unsigned long long from = std::max(offset, w.offset);
    const unsigned long long to = std::min(offset + length, w.offset + w.length);
    if (from >= to)
      continue;
    const std::string b = bytes_of(w);
    out.replace(from - offset, to - from, b, from - w.offset, to - from);
  }
  return out;
}

Blocks Block_Kinds_Test::written(const std::string& volume, std::size_t from, std::size_t to) const
{
  Blocks out;
  const auto it = writes_.find(volume);
  if (it == writes_.end())
    return out;
  // A from at or past the list's size yields an empty result.
  for (std::size_t i = from; i < std::min(to, it->second.size()); ++i)
    out.emplace_back(it->second[i].offset, it->second[i].length);
  return out;
}

std::vector<FusionCompute_Backup_Set> Block_Kinds_Test::sets_of(const std::string& vm_uuid)
{
  return servant_test::sets_of(vm_uuid);
}

FusionCompute_Backup_Set Block_Kinds_Test::set_of(const Run& r)
{
  for (FusionCompute_Backup_Set& s : sets_of(VM_UUID))
    if (s.uuid == r.bset_uuid)
      return s;
  // Returns an empty set, so the test goes on and reports its other failures.
  ADD_FAILURE() << "set " << r.bset_uuid << " not committed";
  return FusionCompute_Backup_Set();
}

Ranges Block_Kinds_Test::stored(const FusionCompute_Backup_Set& set, const std::string& volume)
{
  Ranges out;
  const FusionCompute_Backup_Set::Volume* vol = nullptr;
  for (const FusionCompute_Backup_Set::Volume& v : set.volumes)
    if (v.urn.substr(v.urn.rfind(':') + 1) == volume)
      vol = &v;
  if (vol == nullptr) {
    ADD_FAILURE() << "the set lacks volume " << volume;
    return out;
  }
  for (const Backup_Piece& p : set.pieces) {
    if (p.object != vol->uuid)
      continue;
    std::string error;
    const bool ok = servant_test::read_image_ranges(
      pool_dir_, set.uri + "/" + p.path, 64 * KiB,
      [&](const char* buf, std::uint64_t len, std::int64_t off) {
        const unsigned long long o = static_cast<unsigned long long>(off);
        // Consecutive pieces of one range join it.
        if (!out.empty()) {
          // Ranges is ordered by offset, so this is the highest stored range. A piece starting
          // exactly at its end extends it: [0, +65536) followed by offset 65536 becomes a single
          // range.
          auto last = std::prev(out.end());
          if (last->first + last->second.size() == o) {
            last->second.append(buf, len);
            return true;
          }
        }
        // emplace keeps the earlier bytes when an offset repeats, and the repeat is reported.
        if (!out.emplace(o, std::string(buf, len)).second)
          ADD_FAILURE() << volume << ": offset " << o << " stored twice";
        return true;
      },
      error);
    EXPECT_TRUE(ok) << p.path << ": " << error;
  }
  return out;
}

void Block_Kinds_Test::expect_set(const FusionCompute_Backup_Set& set, const Run& r,
                                  const std::map<std::string, std::size_t>& must_base,
                                  const std::map<std::string, std::size_t>& may_base)
{
  for (const char* v : VOLUMES) {
    SCOPED_TRACE(v);
    const Ranges got = stored(set, v);
    const std::size_t at_snap = r.writes_at_snapshot.at(v);
    // Each stored range must equal the model after exactly the writes made before the snapshot.
    for (const auto& g : got)
      EXPECT_TRUE(g.second == model(v, g.first, g.second.size(), at_snap))
        << "[" << g.first << ", +" << g.second.size() << ") is not the disk at the snapshot";
    // Every byte written since the base.
    const auto must = must_base.find(v);
    // A volume absent from must_base counts from write 0, the scenario's. Each write in [base,
    // at_snap) must lie wholly inside a single stored range.
    const Blocks since = written(v, must == must_base.end() ? 0 : must->second, at_snap);
    for (const Block& w : since) {
      bool in = false;
      for (const auto& g : got)
        in = in || (g.first <= w.offset && w.end() <= g.first + g.second.size());
      EXPECT_TRUE(in) << "the write [" << w.offset << ", +" << w.length << ") is not in the set";
    }
    // Nothing far from them.
    const auto may = may_base.find(v);
    const Blocks allowed = written(v, may == may_base.end() ? 0 : may->second, at_snap);
    for (const auto& g : got) {
      bool near = false;
      for (const Block& w : allowed)
        near = near || (w.offset / (4 * MiB) * (4 * MiB) <= g.first &&
                        g.first + g.second.size() <= (w.end() + 4 * MiB - 1) / (4 * MiB) * (4 * MiB));
      EXPECT_TRUE(near) << "[" << g.first << ", +" << g.second.size()
                        << ") lies outside the 4 MiB blocks written since the base";
    }
  }
}

std::string Block_Kinds_Test::log_text() const
{
  std::string out;
  // Texts are joined with no separator added.
  for (const testbed::Log_Line& l : log_.lines())
    out += l.text;
  return out;
}

} // namespace block_kinds_test
