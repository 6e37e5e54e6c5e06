/*
 * Builds the servant test fixture on top of the vcenter fixture. The constructor points the
 * simulator at a scenario file beside these tests. SetUp then starts one plain and one TLS CNA
 * disk server, gives the VRM their ports and CA file, creates the pool folder and seeds two
 * volumes with pseudo-random bytes through the simulator's control interface. params hands out
 * fresh ids from a counter shared by every test of the program, and the read-back helpers go to
 * the catalog, the pool folder and the simulator's snapshot files. expect_set_matches_snapshot
 * rebuilds each volume's non-zero 2 MiB blocks from both the snapshot file and the chunk images
 * and compares them.
 */
#include "servant_fixture.h"

#include "servant_checks.h"

#include "platform/catalog/catalog_db.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/scratch_root.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace servant_test {

namespace {

// Registered during static initialisation, so the scratch root exists before any fixture runs;
// SetUp only names the pointer so the variable counts as used.
const auto* const scratch_env =
  ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

std::string scenario_file()
{
  // The simulator's own scenarios lie in <source>/testbed/vrm_sim/scenarios.
  const std::string basic = testbed::Vrm_Sim_Process::basic_scenario();
  // The source root is whatever precedes the last occurrence of this marker in the basic
  // scenario's path.
  const std::string marker = "/testbed/vrm_sim/";
  // For example "/src/testbed/vrm_sim/scenarios/basic.json" gives
  // "/src/tests/servant/two_nfs_disks.json". Without the marker, rfind yields npos and substr
  // keeps the whole path.
  return basic.substr(0, basic.rfind(marker)) + "/tests/servant/two_nfs_disks.json";
}

std::string last_segment(const std::string& s)
{
  // With no ':' present, rfind's npos plus one wraps to 0 and the whole string comes back. For
  // example "a:b:vol7" gives "vol7".
  return s.substr(s.rfind(':') + 1);
}

// 2 << 20 is 2 MiB: the block size every backed-up volume must report, and the unit the images are
// read back in.
const unsigned long long BLOCK = 2ull << 20;

} // namespace

const std::string Servant_Test::VM1 = "/service/sites/4F1E2D3C/vms/i-00000001";
const std::string Servant_Test::VM_INDEP = "/service/sites/4F1E2D3C/vms/i-00000002";

Servant_Test::Servant_Test() : Vcenter_Test(scenario_file()) {}

void Servant_Test::SetUp()
{
  (void)scratch_env;
  // The base SetUp starts the simulator; after a fatal failure there, sim_ cannot serve the steps
  // below.
  Vcenter_Test::SetUp();
  if (HasFatalFailure())
    return;
  // The plain server starts first. A failed ASSERT leaves SetUp at once with the other pointer
  // null, which TearDown allows for.
  for (bool tls : {false, true}) {
    std::string error;
    (tls ? tls_ : plain_) = testbed::start_cna_server(sim_, tls, error);
    ASSERT_TRUE(tls ? tls_ : plain_) << error;
  }
  // The CA file comes from the running TLS server, so it can only be written after the loop.
  ca_file_ = testbed::write_cna_ca(sim_, *tls_);
  ASSERT_FALSE(ca_file_.empty());
  ASSERT_TRUE(testbed::point_vrm_at_cna(sim_, plain_->port(), tls_->port(), ca_file_));
  pool_dir_ = sim_.data_dir() + "/pool";
  std::filesystem::create_directories(pool_dir_);
  // Data that compresses badly and sits across a 2 MiB boundary.
  write_random("vol1", (3ull << 20) + 100, 96 << 10, 1);
  // Starts 1000 bytes before 20 MiB and runs 2000 bytes past it, so its data falls into blocks 9
  // and 10. The range above lies wholly inside block 1.
  write_random("vol1", (20ull << 20) - 1000, 3000, 2);
  // 10 MiB is exactly the start of block 5 of vol2.
  write_random("vol2", 10ull << 20, 128 << 10, 3);
  clear_requests();
}

void Servant_Test::TearDown()
{
  // Either server may be null when SetUp stopped early.
  if (tls_)
    tls_->stop();
  if (plain_)
    plain_->stop();
}

void Servant_Test::write_random(const std::string& volume, unsigned long long offset,
                                std::size_t length, unsigned seed)
{
  // A fixed seed makes the bytes repeat from run to run, so a test can write the same data again.
  std::mt19937 gen(seed);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first, so the body carries 2 ×
    // length characters; for example byte 0xa7 gives "a7".
    const unsigned b = gen() & 0xff;
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  json_spirit::Object body;
  body["volume"] = volume;
  body["offset"] = offset;
  body["hex"] = hex;
  const json_spirit::Value v(body);
  control("POST", "disk", &v);
}

int Servant_Test::next_id_ = 0;

fusioncompute::VM_Backup_Param Servant_Test::params(const std::string& vm_uri, bool tls)
{
  fusioncompute::VM_Backup_Param p;
  // Pre-increment, so the first call of the program yields def-1 and act-1, and no two calls share
  // an id.
  const int n = ++next_id_;
  p.def_id_ = "def-" + std::to_string(n);
  p.activity_id_ = "act-" + std::to_string(n);
  p.host_id_ = host_id_;
  p.resource_uuid_ = "res-1";
  p.target_device_id_ = "dev-1";
  p.access_key_ = "k7-access-key-not-for-logs";
  p.max_seconds_retry_ = 1;
  p.owner_host_ = "10.1.1.1";
  // The TLS flag only chooses the transfer mode here; the VRM connection itself stays plain (ssl
  // false).
  p.trans_mode_ = tls ? "lanssl" : "lan";
  p.retry_.slot_time = 1;
  p.retry_.max_retries = 2;
  p.retry_.max_waiting_timeout = 60;
  p.sock_timeout_.recv_timeout = 30;
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = sim_.http_port();
  p.vrm_info_.ssl = false;
  p.vrm_info_.username = "admin";
  p.vrm_info_.password = vcenter_test::stored_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
  // Each host's images go below its own folder inside pool_dir_.
  p.pool_url_ = pool_dir_ + "/" + host_id_;
  p.vm_uri_ = vm_uri;
  // Any URI other than VM1 gets the name "empty".
  p.vm_name_ = vm_uri == VM1 ? "vm1" : "empty";
  p.catalog_.name = "job-" + std::to_string(n);
  p.catalog_.host_uuid = host_id_;
  p.catalog_.agent = "agent-1";
  p.catalog_.instance_version = "8.0";
  p.catalog_.pool_uuid = "pool-1";
  p.skip_indep_disk_ = true;
  p.parallelism_.disks_per_vm = 2;
  p.parallelism_.workers_per_disk = 2;
  return p;
}

void Servant_Test::make_job_files(const std::string& def_id, const std::string& vm_uuid)
{
  servant_test::make_job_files(def_id, vm_uuid);
}

fusioncompute::VM_Progress_Info Servant_Test::progress(const std::string& def_id,
                                                       const std::string& vm_uuid)
{
  return servant_test::progress(def_id, vm_uuid);
}

void Servant_Test::set_job_state(const std::string& def_id, Job_State state)
{
  Job_Activity_Map act;
  // On a failed open, ASSERT_EQ returns before the activity is dereferenced.
  ASSERT_EQ(act.open(def_id, JOB_DEFINITION_BACKUP, false), 0);
  act->state.store(state);
}

std::vector<FusionCompute_Backup_Set> Servant_Test::sets_of(const std::string& vm_uuid)
{
  return servant_test::sets_of(vm_uuid);
}

json_spirit::Object Servant_Test::record_of(const std::string& vm_uuid, const std::string& set_uuid)
{
  catalog::Catalog_DB db;
  EXPECT_TRUE(db.open(catalog::Catalog_DB::default_path(), 30)) << db.error();
  std::vector<catalog::Set_Row> rows;
  EXPECT_TRUE(db.sets_of_vm("fusioncompute", vm_uuid, "", rows)) << db.error();
  // Returns the first row whose uuid matches and whose record parses as a JSON object. When none
  // does, the test fails and an empty object is returned.
  for (const catalog::Set_Row& r : rows) {
    json_spirit::Value v;
    if (r.uuid == set_uuid && json_spirit::read(r.record, v) && v.type() == json_spirit::obj_type)
      return v.get_obj();
  }
  ADD_FAILURE() << "no set " << set_uuid;
  return json_spirit::Object();
}

bool Servant_Test::read_image(const std::string& path_in_pool,
                              std::map<unsigned long long, std::string>& out, std::string& error)
{
  return read_image_ranges(
    pool_dir_, path_in_pool, BLOCK,
    [&](const char* buf, std::uint64_t len, std::int64_t off) {
      // Each range goes into a zero-filled 2 MiB string for its block. For example, offset 3 MiB +
      // 100 lands in block 1 at 1 MiB + 100.
      const unsigned long long block = static_cast<unsigned long long>(off) / BLOCK;
      std::string& b = out[block];
      if (b.empty())
        b.assign(BLOCK, '\0');
      const unsigned long long at = static_cast<unsigned long long>(off) - block * BLOCK;
      // A range that would run past the end of its block makes the callback refuse it, which fails
      // the whole read.
      if (at + len > BLOCK)
        return false;
      b.replace(at, len, buf, len);
      return true;
    },
    error);
}

std::vector<std::string> Servant_Test::pool_files()
{
  std::vector<std::string> out;
  // Errors go into ec rather than being thrown; a pool folder that cannot be opened gives the end
  // iterator and an empty list.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pool_dir_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file())
      out.push_back(it->path().string());
  return out;
}

std::string Servant_Test::snapshot_file(const std::string& snapshot_urn,
                                        const std::string& volume_id)
{
  // Path layout: <data dir>/snapshots/<last segment of the snapshot URN>/<volume id>.img.
  return sim_.data_dir() + "/snapshots/" + last_segment(snapshot_urn) + "/" + volume_id + ".img";
}

json_spirit::Object Servant_Test::sim_state()
{
  const json_spirit::Value v = control("GET", "state");
  // An answer that is not an object becomes an empty object.
  return v.type() == json_spirit::obj_type ? v.get_obj() : json_spirit::Object();
}

void Servant_Test::expect_set_matches_snapshot(const FusionCompute_Backup_Set& set)
{
  std::uint64_t piece_bytes = 0;
  for (const FusionCompute_Backup_Set::Volume& vol : set.volumes) {
    // Volumes with no block size are neither compared nor counted towards piece_bytes.
    if (vol.block_size == 0)
      continue;
    EXPECT_EQ(vol.block_size, BLOCK);
    // Every block of the snapshot that holds a non-zero byte, with its bytes.
    const std::string file = snapshot_file(set.snapshot_urn, last_segment(vol.urn));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    std::map<unsigned long long, std::string> expected;
    // quantity is taken in GiB; for example 10 gives (10 << 30) / 2 MiB = 5120 blocks.
    const unsigned long long blocks = (static_cast<unsigned long long>(vol.quantity) << 30) / BLOCK;
    for (unsigned long long i = 0; i < blocks; ++i) {
      // SEEK_DATA returns the first data offset at or after the block start. When it is -1, or
      // lands at or past the block's end, the block is a hole and is skipped without a read.
      const off_t data = ::lseek(fd, static_cast<off_t>(i * BLOCK), SEEK_DATA);
      if (data < 0 || static_cast<unsigned long long>(data) >= (i + 1) * BLOCK)
        continue;
      std::string b(BLOCK, '\0');
      ASSERT_EQ(::pread(fd, &b[0], BLOCK, static_cast<off_t>(i * BLOCK)),
                static_cast<ssize_t>(BLOCK));
      // Blocks that are allocated but all zero are left out as well, so only blocks with a
      // non-zero byte are expected.
      if (b.find_first_not_of('\0') != std::string::npos)
        expected[i] = std::move(b);
    }
    ::close(fd);

    std::map<unsigned long long, std::string> got;
    for (const Backup_Piece& p : set.pieces) {
      // A piece belongs to this volume when its object equals the volume uuid; its image path is
      // relative to set.uri.
      if (p.object != vol.uuid)
        continue;
      std::string error;
      std::map<unsigned long long, std::string> one;
      ASSERT_TRUE(read_image(set.uri + "/" + p.path, one, error)) << p.path << ": " << error;
      std::uint64_t bytes = 0;
      for (auto& b : one) {
        // A block found in two images is a failure; the later image's copy replaces the earlier
        // one.
        EXPECT_EQ(got.count(b.first), 0u) << "block " << b.first << " in two chunks";
        // Counts a full 2 MiB per stored block, whatever the range length, so set.size must equal
        // 2 MiB × blocks stored across all counted volumes.
        bytes += BLOCK;
        got[b.first] = std::move(b.second);
      }
      piece_bytes += bytes;
    }
    // Equal counts plus every expected block found means the two maps hold the same keys.
    ASSERT_EQ(got.size(), expected.size()) << vol.name;
    for (const auto& e : expected) {
      const auto g = got.find(e.first);
      ASSERT_NE(g, got.end()) << vol.name << " block " << e.first << " missing";
      EXPECT_TRUE(g->second == e.second) << vol.name << " block " << e.first << " differs";
    }
  }
  EXPECT_EQ(static_cast<std::uint64_t>(set.size), piece_bytes);
}

} // namespace servant_test
