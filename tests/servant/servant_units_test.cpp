// The backup servant's parts without VRM: chunk workers, progress counters, read buffers, chunk
// locations, alerts. A disk kind over bytes in memory stands in for a storage kind.
#include "backup/fusioncompute/agent/servant/chunk_backup.h"
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "backup/fusioncompute/agent/servant/servant_utils.h"
#include "backup/fusioncompute/agent/servant/vm_backup.h"
#include "backup/qorv/path.h"
#include "platform/alert/alert_file.h"
#include "platform/alert/error_id.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/minor_resource_id.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace fusioncompute;

// Registered during static initialization, so gtest sets up the scratch root before the first test
// of this program runs; SetUp names the pointer only to keep it referenced.
const auto* const scratch_env =
  ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

// 1u << 20 is 1048576 bytes; disk sizes and the buffer table below are written in multiples of it.
const std::size_t MiB = 1u << 20;

// A disk in memory; reads may wait at a gate (to see how many run at once) or fail once.
class Memory_Disk_Backup : public Disk_Backup {
public:
  // Held by the test and reached by each disk through a pointer, so it must outlive every
  // Memory_Disk_Backup built over it.
  struct Shared {
    std::string bytes;
    std::mutex lock;
    std::condition_variable cond;
    // Only ever incremented, so once all readers have passed their gate most_inside equals the
    // number of readers that met there.
    int inside = 0;       // readers inside their first read
    int most_inside = 0;
    int gate = 0;         // first reads wait until this many are inside (0: no gate)
    // Compared with the value reads had before this read's increment: 4 fails the fifth read of
    // the disk, counting from zero.
    std::atomic<int> fail_at_read{-1};  // the n-th read of the disk fails (once)
    std::atomic<int> reads{0};
  };

  class Reader : public Disk_Reader {
  public:
    Reader(Memory_Disk_Backup& d) : Disk_Reader(d), d_(d) {}
    ssize_t read(void*& out, unsigned long long maxlen, long long offset) override
    {
      Shared& s = *d_.shared_;
      // Only each reader's first read stops here; with gate 4 and four workers, each waits under
      // the lock until all four have arrived, so most_inside reaching 4 proves their reads
      // overlap.
      if (first_ && s.gate > 0) {
        std::unique_lock<std::mutex> g(s.lock);
        ++s.inside;
        s.most_inside = std::max(s.most_inside, s.inside);
        s.cond.notify_all();
        // Hang guard only: the readers are expected to meet at once.
        s.cond.wait_for(g, std::chrono::seconds(60), [&] { return s.inside >= s.gate; });
      }
      first_ = false;
      int want = s.fail_at_read.load();
      // The compare-exchange sets the trigger back to -1, so the failure happens once; the retried
      // read gets a higher index and passes, and a test can check the trigger is -1 to know it
      // fired.
      if (s.reads.fetch_add(1) == want && s.fail_at_read.compare_exchange_strong(want, -1))
        return -EIO;
      // init_buf gives how many bytes this read fills, bounded by the size the reader's first read
      // set; 0 ends the read without touching the bytes.
      const unsigned long long n = init_buf(maxlen);
      if (n == 0)
        return 0;
      // Copies straight from the shared bytes at the disk offset, so offset plus n must stay
      // within bytes.
      std::memcpy(buf_.buff(), s.bytes.data() + offset, n);
      out = buf_.buff();
      return static_cast<ssize_t>(n);
    }

  private:
    Memory_Disk_Backup& d_;
    bool first_ = true;
  };

  Memory_Disk_Backup(VM_Backup& vm, Volume_var disk, Shared& shared)
    : Disk_Backup(vm, std::move(disk)), shared_(&shared)
  {
  }
  bool prepare() override { return true; }
  // The whole disk counts as one changed block from 0 to its size; partition_blocks splits it by
  // block size and worker count, a count below 1 raised to 1. With 8 MiB and 4 workers this gives
  // the 4 partitions the first test asserts.
  bool get_changed_blocks() override
  {
    const std::vector<Block> blocks = {Block(0, shared_->bytes.size())};
    std::optional<Partitions> p = partition_blocks(
      blocks, block_size_,
      static_cast<std::size_t>(std::max(param().parallelism_.workers_per_disk, 1)));
    if (!p)
      return false;
    partitions_ = std::move(*p);
    return true;
  }
  std::unique_ptr<Disk_Reader> make_reader() override { return std::make_unique<Reader>(*this); }

  Shared* shared_;
};

// Each test gets a pool folder named after itself under the scratch root, so images of one test
// never show up in another's file count.
class Servant_Units : public ::testing::Test {
protected:
  void SetUp() override
  {
    (void)scratch_env;
    pool_ = testbed::Scratch_Root_Environment::dir() + "/pool-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(pool_);
  }

  VM_Backup_Param params(int workers)
  {
    VM_Backup_Param p;
    p.def_id_ = "def-u";
    p.activity_id_ = "act-u";
    p.pool_url_ = pool_ + "/host";
    p.io_opts_.compression_method = COMPR_ZSTD;
    p.parallelism_.workers_per_disk = workers;
    // Two retries let a chunk survive one injected read failure; tests wanting no retry set 0
    // themselves.
    p.retry_.max_retries = 2;
    p.max_seconds_retry_ = 0;
    return p;
  }

  static Volume_var volume(const std::string& uuid)
  {
    Volume_var v = std::make_shared<Volume>();
    v->name = "disk-" + uuid;
    v->uuid = uuid;
    v->quantity = 1;
    return v;
  }

  // Masking keeps every byte in 0..15, so ZSTD has something to compress, and the fixed seed gives
  // each test the same bytes on every run.
  static std::string random_bytes(std::size_t n, unsigned seed)
  {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
      c = static_cast<char>(gen() & 0x0f);  // compressible but not constant
    return s;
  }

  // The bytes a disk's chunk images hold, by disk offset.
  std::string read_back(const Disk_Backup& d, std::size_t size)
  {
    // Filled with 0xff so any range no chunk image covers shows up as a mismatch with the disk
    // bytes.
    std::string out(size, '\xff');
    for (const auto& c : d.chunks()) {
      Client_IO_Ex io;
      EXPECT_TRUE(io.connect(d.param().pool_url_, Client_IO_Base::Options()));
      EXPECT_TRUE(io.open(d.get_chunk_location(c->id()), Client_IO::OPEN_READ, 0, 0))
        << io.error_text();
      EXPECT_TRUE(Image_Block_Reader::read_blocks_align(
        io,
        [&](const char* b, std::uint64_t len, std::int64_t off) {
          // Each block is written at its own disk offset, so the order in which chunks and blocks
          // come back does not matter.
          out.replace(static_cast<std::size_t>(off), len, b, len);
          return true;
        },
        2 * MiB))
        << io.error_text();
    }
    return out;
  }

  testbed::Log_Capture log_;
  std::string pool_;
};

// Four workers over 8 MiB make four partitions; the gate of 4 lets no first read go on until all
// four readers are inside it.
TEST_F(Servant_Units, ChunkWorkersOfOneDiskAllRunAtOnce)
{
  VM_Backup vm(params(4));
  Memory_Disk_Backup::Shared shared;
  shared.bytes = random_bytes(8 * MiB, 1);
  shared.gate = 4;
  Memory_Disk_Backup disk(vm, volume("u-1"), shared);
  ASSERT_TRUE(disk.get_changed_blocks());
  ASSERT_EQ(disk.partitions().size(), 4u);
  ASSERT_TRUE(disk.backup_i());
  EXPECT_EQ(shared.most_inside, 4) << "the chunk workers did not all run at once";
  EXPECT_EQ(read_back(disk, shared.bytes.size()), shared.bytes);
  ASSERT_EQ(disk.chunks().size(), 4u);
  EXPECT_EQ(disk.chunk_identity(disk.chunks()[2]), "@Chunk disk-u-1-u-1-2");
}

// One worker and a failure at read index 4: the chunk is retried, and the processed size still
// equals the disk size exactly, so bytes reported before the failure are not counted twice.
TEST_F(Servant_Units, RetriedChunkReportsItsBytesOnceAndStoresThem)
{
  VM_Backup vm(params(1));
  ASSERT_EQ(vm.progress().open("def-u", "vm-u", true, true, 0750), 0);
  vm.progress()->reset();
  Memory_Disk_Backup::Shared shared;
  shared.bytes = random_bytes(6 * MiB, 2);
  shared.fail_at_read = 4;  // after some frames were written and reported
  Memory_Disk_Backup disk(vm, volume("u-2"), shared);
  ASSERT_TRUE(disk.get_changed_blocks());
  ASSERT_TRUE(disk.backup_i());
  EXPECT_EQ(shared.fail_at_read.load(), -1) << "the failure was not injected";
  EXPECT_EQ(vm.progress()->processed_size, shared.bytes.size());
  EXPECT_EQ(disk.chunks().at(0)->reported_size(), shared.bytes.size());
  EXPECT_EQ(read_back(disk, shared.bytes.size()), shared.bytes);
  EXPECT_FALSE(vm.is_stopped());
}

// With no retries, the failing second read ends the chunk: backup_i fails, the VM is stopped, and
// not one regular file is left anywhere under the pool.
TEST_F(Servant_Units, ChunkOutOfRetriesStopsTheVmAndLeavesNoImage)
{
  VM_Backup_Param p = params(1);
  p.retry_.max_retries = 0;
  VM_Backup vm(std::move(p));
  Memory_Disk_Backup::Shared shared;
  shared.bytes = random_bytes(4 * MiB, 3);
  shared.fail_at_read = 1;
  Memory_Disk_Backup disk(vm, volume("u-3"), shared);
  ASSERT_TRUE(disk.get_changed_blocks());
  EXPECT_FALSE(disk.backup_i());
  EXPECT_TRUE(vm.is_stopped());
  std::size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(pool_))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);
}

// Thread t adds 3 + t twenty thousand times and takes back 1 on the 10000 even i, giving 20000 ×
// (3 + t) − 10000; add_processed_volume runs at i = 0, 1000, …, 19000, 20 times per thread, 160 in
// all.
TEST_F(Servant_Units, ProgressCountersAddUpUnderConcurrentWorkers)
{
  VM_Backup vm(params(1));
  ASSERT_EQ(vm.progress().open("def-u", "vm-c", true, true, 0750), 0);
  vm.progress()->reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&vm, t] {
      for (int i = 0; i < 20000; ++i) {
        vm.update_progress(3 + t);
        if (i % 2 == 0)
          vm.take_back_progress(1);
        if (i % 1000 == 0)
          vm.add_processed_volume();
      }
    });
  for (std::thread& t : threads)
    t.join();
  std::uint64_t expected = 0;
  for (int t = 0; t < 8; ++t)
    expected += 20000ull * (3 + t) - 10000;
  EXPECT_EQ(vm.progress()->processed_size, expected);
  EXPECT_EQ(vm.progress()->processed_volume, 8 * 20);
}

TEST_F(Servant_Units, ReadBufferHoldsWholeBlocksAndStaysSmallForOddSizes)
{
  struct Row {
    std::int32_t read_buffer;
    std::size_t expected;
  };
  // What the rows expect: a 2 MiB size is kept, 3 MiB becomes 6 MiB, 4096 becomes 2 MiB, one byte
  // under 2 MiB is kept as it is, 0 stays 0, and anything above 64 MiB is capped at
  // MAX_READ_BUFFER.
  const Row rows[] = {
    {2 * MiB, 2 * MiB},          {0, 0},
    {3 * MiB, 6 * MiB},          {4096, 2 * MiB},
    {2097151, 2097151},          {64 * MiB + 1, Disk_Backup::MAX_READ_BUFFER},
    {1 << 30, Disk_Backup::MAX_READ_BUFFER},
  };
  for (const Row& r : rows) {
    VM_Backup_Param p = params(1);
    p.read_buffer_size_ = r.read_buffer;
    VM_Backup vm(std::move(p));
    Memory_Disk_Backup::Shared shared;
    Memory_Disk_Backup disk(vm, volume("u-b"), shared);
    EXPECT_EQ(disk.buffer_size(), r.expected) << r.read_buffer;
  }
  // The first read sizes a reader's buffer for its life.
  VM_Backup vm(params(1));
  Memory_Disk_Backup::Shared shared;
  Memory_Disk_Backup disk(vm, volume("u-b"), shared);
  Memory_Disk_Backup::Reader reader(disk);
  // The first call sets the buffer at 4096, and a later request for 1 MiB still gets 4096.
  EXPECT_EQ(reader.init_buf(4096), 4096u);
  EXPECT_EQ(reader.init_buf(1 * MiB), 4096u);
}

TEST_F(Servant_Units, ChunkLocationsAndPiecePaths)
{
  VM_Backup vm(params(1));
  json_spirit::Value loaded;
  ASSERT_TRUE(json_spirit::read(R"({"name": "vm-u", "uri": "/service/sites/S1/vms/i-1",
      "uuid": "vm-u-1", "isTemplate": false, "location": "urn:sites:S1:clusters:c1",
      "hostUrn": "", "status": "stopped", "pvDriverStatus": "notRunning"})", loaded));
  // Loading the VM from JSON gives it the uuid vm-u-1 that the chunk location below uses as a
  // folder.
  ASSERT_TRUE(vm.vm() << loaded.get_obj());
  Memory_Disk_Backup::Shared shared;
  Memory_Disk_Backup disk(vm, volume("u-4"), shared);
  // Each VM of a run has a folder of its own: two VMs holding one volume never share a place.
  EXPECT_EQ(disk.get_chunk_location(3), "def-u/act-u/vm-u-1/u-4/3.zst");
  EXPECT_EQ(disk_identity(disk), "@Disk disk-u-4-u-4");

  // The expected results drop the first path component: "a/b" gives "b", "a//b" keeps the second
  // slash as "/b", a lone component stays, and "/a" gives "a".
  const std::pair<const char*, const char*> paths[] = {
    {"a", "a"}, {"a/b", "b"}, {"a/b/c", "b/c"}, {"a//b", "/b"}, {"/a", "a"}, {"", ""}};
  for (const auto& p : paths)
    EXPECT_EQ(get_compatible_bset_path(p.first), p.second) << p.first;

  // The joins leave a single slash between parts and skip the empty part: "def/", "/act", "" and
  // "x.zst" give "def/act/x.zst", while a leading slash of the first part is kept, as "/abs/b"
  // shows.
  qorv::Path joined('/');
  joined /= "def/";
  joined /= "/act";
  joined /= "";
  joined /= "x.zst";
  EXPECT_EQ(joined.str(), "def/act/x.zst");
  EXPECT_EQ(qorv::Path('/', "/abs").append("b").str(), "/abs/b");
}

TEST_F(Servant_Units, AlertsWithoutAlertServiceGoToTheJobsAlertFile)
{
  VM_Backup_Param p = params(1);
  p.def_id_ = "def-alerts";
  VM_Backup vm(std::move(p));  // no backup server host: no alert client
  vm.alerter().failed_to_load_vm("/service/sites/S/vms/i-1");
  vm.alerter().failed_to_login_vcenter();
  // Each alert is one JSON line of the job's alert file, in the order raised, so the loop reads
  // them back as alerts[0] and alerts[1].
  std::ifstream in(job_alert_file_path("def-alerts"));
  std::string line;
  std::vector<json_spirit::Value> alerts;
  while (std::getline(in, line)) {
    json_spirit::Value v;
    ASSERT_TRUE(json_spirit::read(line, v)) << line;
    alerts.push_back(v);
  }
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].get_obj().at("error_id").get_int64(), 0x7000003220000003ll);
  EXPECT_EQ(alerts[0].get_obj().at("params").get_str(), "/service/sites/S/vms/i-1");
  EXPECT_EQ(alerts[1].get_obj().at("error_id").get_int64(), 0x7000003220000002ll);
  // An alert raised without parameters stores params as JSON null.
  EXPECT_EQ(alerts[1].get_obj().at("params").type(), json_spirit::null_type);

  // Error_ID's accessors split one id into level, code, flags and module; the expected values are
  // those of this constant.
  const Error_ID id(qorv::AGENT_FUSIONCOMPUTE_ERROR_DATASTORE_SPACE_NOT_ENOUGH);
  EXPECT_EQ(id.level(), 7);
  EXPECT_EQ(id.code(), 4);
  EXPECT_EQ(id.flags(), 0);
  EXPECT_EQ(id.module(), 0x22);
}

TEST_F(Servant_Units, MinorResourceIdNamesTheResourceAndTheVm)
{
  // The id is 16 characters, the same for the same inputs, and changes with the VM and with where
  // the text is split between the two arguments ("ab"/"c" against "a"/"bc").
  const std::string a = compute_minor_resource_id("res", "vm-1");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, compute_minor_resource_id("res", "vm-1"));
  EXPECT_NE(a, compute_minor_resource_id("res", "vm-2"));
  EXPECT_NE(compute_minor_resource_id("ab", "c"), compute_minor_resource_id("a", "bc"));
}

} // namespace
