// The parameter sets the backup and restore jobs derive from their options: the option table
// with its defaults, the parallelism by number of VMs, refused and clamped values, the client IO
// options and the fields taken from the definition and the host; and each restore entry's own
// parameter set.
#include "backup/fusioncompute/agent/job/backup_executor.h"
#include "backup/fusioncompute/agent/job/parallelism_options.h"
#include "backup/fusioncompute/agent/job/restore_executor.h"
#include "platform/host/host_settings.h"
#include "platform/job/uuid.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fc = fusioncompute;

// Adds nothing to Job but its constructors, so a test can build a Job object from a definition.
class Bare_Job : public Job {
public:
  using Job::Job;
};

// The executors with a test's hands on their collected state.
class Backup_Peer : public fc::Backup_Executor {
public:
  using Backup_Executor::Backup_Executor;
  // Never runs, because the tests call only resolve_param. collected_vms sizes vms_ to n, so
  // resolve_param sees n default VM entries without any being collected.
  bool execute_i(const Job::Action_Options*) override { return false; }
  void collected_vms(int n) { vms_.resize(static_cast<std::size_t>(n)); }
  // Gives write access to the VRM account that resolve_param copies into owner_host_ and vrm_info_
  // and checks for plain HTTP.
  fc::Vrm_Info& vrm() { return vrm_info_; }
  // The pool information that resolve_param fills in, read back to check its URL.
  const Pool_Info& pool() const { return pool_info_; }
};

class Restore_Peer : public fc::Restore_Executor {
public:
  using Restore_Executor::Restore_Executor;
  bool execute_i(const Job::Action_Options*) override { return false; }
  // The same VRM access for restores. This peer keeps no VM list, because the restore entry count
  // is passed to resolve_param instead.
  fc::Vrm_Info& vrm() { return vrm_info_; }
};

// An unreadable test text fails the test with the reader's message and the text. The returned
// value is whatever was read.
json_spirit::Value parse(const std::string& text)
{
  json_spirit::Value v;
  std::string error;
  EXPECT_TRUE(json_spirit::read(text, v, &error)) << error << ": " << text;
  return v;
}

// The only pool whose folder exists. make_job targets it unless a test changes the target.
const char* const pool_uuid = "4b3e0c52-8d6f-4a0b-9a57-2f0d9c1e7a11";

// A definition with a target pool, a source and options; the host settings name the pool, the
// access key and the backup server.
class Param_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    // One folder per test under the scratch root, named after the test, so pool URLs differ
    // between tests.
    pool_dir_ = testbed::Scratch_Root_Environment::dir() + "/pools/" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(pool_dir_);
    Host_Settings_Data data;
    data.settings_file = "test";  // settings given: no file is read
    data.access_key = "host-key";
    data.backup_server_host = "backupd.example";
    data.backup_server_port = 8443;
    data.backup_server_ssl = true;
    // Two pools: this one with a real folder, and "no-folder", whose path is never created, for
    // the pool failure cases.
    data.storage_pools[pool_uuid] = {pool_uuid, "pool", pool_dir_, {}};
    data.storage_pools["no-folder"] = {"no-folder", "gone", pool_dir_ + "/missing", {}};
    // Host_Settings is one shared instance for the process. TearDown sets it back to empty so no
    // test's settings reach the next.
    Host_Settings::instance().set(data);
  }
  void TearDown() override { Host_Settings::instance().set(Host_Settings_Data()); }

  // Builds a definition with fixed values that the tests expect back: host id inst-7, 120 retry
  // seconds, resumption buffer 4096, one destination limit of 2000 bytes per second, the test pool
  // and device dev-9. The id is the test name plus -b or -r, so both kinds in one test get
  // different ids.
  ACE_Intrusive_Auto_Ptr<Job> make_job(Job_Definition_Type type, const std::string& options,
                                       const std::string& source = "{\"id\": \"src-1\"}")
  {
    auto def = std::make_shared<Job_Definition>();
    def->id(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            (type == JOB_DEFINITION_BACKUP ? "-b" : "-r"));
    def->name("nightly");
    def->type(type);
    def->subtype(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
    def->host_id("inst-7");
    def->agent("agent-3");
    def->max_seconds_retry(120);
    def->resumption_buffer_size(4096);
    Rate_Control_Entry limit;
    limit.end_time = 86400;
    limit.max_bytes_per_second = 2000;
    def->rate_limits().dest_rate_limits.push_back(limit);
    def->target().id(pool_uuid);
    def->target().device_id("dev-9");
    // The backup source also gets its id set directly. The restore source has only its value, so
    // the restore side must find src-1 in the JSON itself, as restore_source_without_an_id shows.
    if (type == JOB_DEFINITION_BACKUP) {
      auto src = std::make_shared<fc::Backup_Source>();
      src->id("src-1");
      src->value() = parse(source);
      auto opts = std::make_shared<fc::Backup_Options>();
      opts->value() = parse(options);
      def->source = src;
      def->options = opts;
    } else {
      auto src = std::make_shared<fc::Restore_Source>();
      src->value() = parse(source);
      auto opts = std::make_shared<fc::Restore_Options>();
      opts->value() = parse(options);
      def->source = src;
      def->options = opts;
    }
    return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
  }

  std::string pool_dir_;
};

// ---- the parallelism derivation ----

TEST(Parallelism, derived_from_options_and_the_number_of_vms)
{
  // The inputs are the five option counts and n VMs. The outputs are the derived channels and VMs
  // and the three counts written into p. In every row, VMs stay at or below n, VMs per host stay
  // at or below VMs, workers per disk stay at or below the channels, and disks per VM stay at or
  // below channels divided by workers. 20 channels come out as 8.
  struct Case {
    int channels, vms, per_host, disks, workers, n;
    int want_channels, want_vms, vms_per_host, workers_per_disk, disks_per_vm;
  } cases[] = {
      {2, 2, 2, 2, 2, 5, 2, 2, 2, 2, 1},
      {8, 4, 3, 3, 2, 10, 8, 4, 3, 2, 3},
      {20, 6, 8, 2, 16, 10, 8, 6, 6, 8, 1},
      {4, 4, 4, 1, 4, 1, 4, 1, 1, 4, 1},
      {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 1},
      {8, 2, 2, 1, 4, 2, 8, 2, 2, 4, 1},
      // A single VM: one per host whatever the options ask.
      {8, 8, 8, 2, 2, 1, 8, 1, 1, 2, 2},
      // No VM at all: no owner may run one.
      {2, 2, 2, 2, 2, 0, 2, 0, 0, 2, 1},
      // More disks than int can multiply by the workers.
      {8, 2, 2, 2147483647, 4, 3, 8, 2, 2, 4, 2},
  };
  // Second row traced: 8 channels over 2 workers leave room for 4 disks, so the 3 asked for stand.
  // First row: 2 over 2 leaves 1, so 2 disks drop to 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "/" << c.vms << "/" << c.per_host << "/"
                                      << c.disks << "/" << c.workers << " n=" << c.n);
    fc::Parallelism_Options o;
    o.channels = c.channels;
    o.vms = c.vms;
    o.per_host = c.per_host;
    o.disks = c.disks;
    o.workers = c.workers;
    fc::Parallelism_Param p;
    // A shard size set beforehand must survive the derivation untouched.
    p.disk_shard_size = 77;
    // Returns channels and VMs and writes the per-host, per-disk and per-VM counts into p. With n
    // 0, VMs and VMs per host both come out 0. In the last row, 8 channels over 4 workers give 2
    // disks without disks being multiplied by workers.
    const fc::Parallelism_Derived d = fc::derive_parallelism(o, c.n, p);
    EXPECT_EQ(d.channels, c.want_channels);
    EXPECT_EQ(d.vms, c.want_vms);
    EXPECT_EQ(p.vms_per_host, c.vms_per_host);
    EXPECT_EQ(p.workers_per_disk, c.workers_per_disk);
    EXPECT_EQ(p.disks_per_vm, c.disks_per_vm);
    EXPECT_EQ(p.disk_shard_size, 77u);
  }
}

TEST(Parallelism, counts_below_one_become_one_with_a_warning)
{
  // Each count below 1 is set to 1 and logged as a warning naming the option's key (vms as
  // parallel_vms) and the job kind given.
  testbed::Log_Capture log;
  fc::Parallelism_Options o;
  o.channels = 0;
  o.vms = -3;
  o.per_host = 0;
  o.disks = -1;
  o.workers = 0;
  fc::clamp_parallelism_options(o, "backup");
  EXPECT_EQ(o.channels, 1);
  EXPECT_EQ(o.vms, 1);
  EXPECT_EQ(o.per_host, 1);
  EXPECT_EQ(o.disks, 1);
  EXPECT_EQ(o.workers, 1);
  EXPECT_TRUE(log.contains(LM_WARNING, "The backup option \"channels\" is 0; using 1 instead."));
  EXPECT_TRUE(log.contains(LM_WARNING, "The backup option \"parallel_vms\" is -3; using 1 instead."));
  // Five counts below 1, so five warnings, one each.
  EXPECT_EQ(log.count("; using 1 instead."), 5u);

  log.clear();
  fc::Parallelism_Options fine;
  // The default options are all at least 1, so nothing is logged; channels default to 2.
  fc::clamp_parallelism_options(fine, "restore");
  EXPECT_EQ(log.count("using 1 instead"), 0u);
  EXPECT_EQ(fine.channels, 2);
}

// ---- the backup job ----

TEST_F(Param_Test, backup_defaults)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, "{}");
  Backup_Peer e(*job);
  // Five VMs with default options: VMs per host stop at the default 2.
  e.collected_vms(5);
  e.vrm().host = "vrm.example";
  e.vrm().username = "admin";
  fc::VM_Backup_Param p;
  // Capture starts before resolve_param so the options summary it logs can be checked below.
  testbed::Log_Capture log;
  ASSERT_TRUE(e.resolve_param(p));

  EXPECT_EQ(p.parallelism_.vms_per_host, 2);
  EXPECT_EQ(p.parallelism_.workers_per_disk, 2);
  EXPECT_EQ(p.parallelism_.disks_per_vm, 1);
  // 2147483648 bytes (2 GiB) is the default shard size.
  EXPECT_EQ(p.parallelism_.disk_shard_size, 2147483648u);
  EXPECT_EQ(p.read_buffer_size_, 2097152);
  EXPECT_EQ(p.fusionstorage_backup_method_, "auto");
  EXPECT_TRUE(p.valid_data_backup_);
  EXPECT_FALSE(p.skip_indep_disk_);
  EXPECT_EQ(p.trans_mode_, "");
  EXPECT_EQ(p.retry_.max_waiting_timeout, 120u);  // the definition's retry seconds
  // A 60-second slot with 3 retries of each kind, a 10-second connect timeout, and resource
  // updates every 60 with a delay of 600 are the option table's defaults.
  EXPECT_EQ(p.retry_.slot_time, 60u);
  EXPECT_EQ(p.retry_.max_retries, 3u);
  EXPECT_EQ(p.retry_.max_internal, 3u);
  EXPECT_EQ(p.sock_timeout_.connect_timeout, 10);
  EXPECT_EQ(p.resource_.update_interval, 60);
  EXPECT_EQ(p.resource_.delay, 600);
  EXPECT_EQ(p.storage_reserved_bytes_, 0u);
  EXPECT_EQ(p.storage_reserved_percent_, 0);

  // Compression: automatic, which this pool turns into zstd; never none.
  EXPECT_EQ(p.io_opts_.compression_method, COMPR_ZSTD);
  // Level 1 by default, with overwrite set. Retry seconds, resumption buffer and rate limit come
  // from the definition.
  EXPECT_EQ(p.io_opts_.compression_level, 1);
  EXPECT_TRUE(p.io_opts_.overwrite);
  EXPECT_EQ(p.io_opts_.max_seconds_retry, 120u);
  EXPECT_EQ(p.io_opts_.resumption_buffer_size, 4096u);
  ASSERT_EQ(p.io_opts_.rate_limits.dest_rate_limits.size(), 1u);
  EXPECT_EQ(p.io_opts_.rate_limits.dest_rate_limits[0].max_bytes_per_second, 2000u);
  EXPECT_EQ(p.io_opts_.rate_budget, job->definition()->id());  // one budget for the whole job
  // The host's access key is sent as the X-Access-Key extra option.
  EXPECT_EQ(p.io_opts_.extra_options.at("X-Access-Key"), "host-key");

  // From the definition, the host and the VRM account.
  EXPECT_EQ(p.def_id_, job->definition()->id());
  EXPECT_EQ(p.activity_id_, uuid_binary_to_string(job->activity().id));
  // 36 characters: the binary activity id in its text form.
  EXPECT_EQ(p.activity_id_.size(), 36u);
  EXPECT_EQ(p.host_id_, "inst-7");
  // The source's id becomes the resource uuid.
  EXPECT_EQ(p.resource_uuid_, "src-1");
  EXPECT_EQ(p.target_device_id_, "dev-9");
  EXPECT_EQ(p.access_key_, "host-key");
  EXPECT_EQ(p.backupd_host_, "backupd.example");
  EXPECT_EQ(p.backupd_port_, 8443);
  EXPECT_TRUE(p.backupd_ssl_);
  EXPECT_EQ(p.max_seconds_retry_, 120u);
  EXPECT_EQ(p.owner_host_, "vrm.example");
  EXPECT_EQ(p.vrm_info_.host, "vrm.example");
  EXPECT_EQ(p.vrm_info_.username, "admin");
  EXPECT_EQ(p.backup_type_, JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  // The pool's URL is its folder. The job's pool URL adds the host id as a subfolder, which is why
  // a host id with a slash, or an empty one, is refused below.
  EXPECT_EQ(e.pool().url, "file://" + pool_dir_);
  EXPECT_EQ(p.pool_url_, "file://" + pool_dir_ + "/inst-7");
  EXPECT_EQ(p.catalog_.name, "nightly");
  EXPECT_EQ(p.catalog_.host_uuid, "inst-7");
  EXPECT_EQ(p.catalog_.agent, "agent-3");
  EXPECT_EQ(p.catalog_.instance_version, "");  // VRM not logged in here
  EXPECT_EQ(p.catalog_.pool_uuid, pool_uuid);
  // Left for each VM.
  EXPECT_EQ(p.vm_uri_, "");
  EXPECT_EQ(p.vm_name_, "");

  // The options summary logs the derived values, one key per line in this order.
  EXPECT_TRUE(log.contains(LM_INFO,
                           "FusionCompute backup options:\n  channels = 2\n  parallel_vms = 2\n"
                           "  parallel_vms_per_host = 2\n  parallel_disks_per_vm = 1\n"
                           "  parallel_workers_per_disk = 2\n  disk_shard_size = 2147483648\n"));
}

TEST_F(Param_Test, backup_options_land_in_their_fields)
{
  // Every option key the backup reads, each set away from its default.
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, R"({
      "channels": 20, "compression": "zstd", "compression_level": 7,
      "parallel_vms": 6, "parallel_vms_per_host": 8, "parallel_disks_per_vm": 2,
      "parallel_workers_per_disk": 16, "disk_shard_size": 1073741824,
      "transport_mode": "lanssl", "skip_indep_disk": true,
      "retry_slot_time": 5, "retry_max_retries": 7, "retry_max_internal": 9,
      "sock_connect_timeout": 11, "sock_send_timeout": 12, "sock_recv_timeout": 13,
      "resource_update_interval": 30, "resource_delay": 900, "read_buffer_size": 4194304,
      "storage_reserved_bytes": 8589934592, "storage_reserved_percent": 15,
      "max_waiting_timeout": 1800, "fusionstorage_backup_method": "vbs",
      "valid_data_backup": false})");
  Backup_Peer e(*job);
  e.collected_vms(10);
  fc::VM_Backup_Param p;
  testbed::Log_Capture log;
  ASSERT_TRUE(e.resolve_param(p));
  // "channels" 20: the derivation uses 8; the job's streams share its whole rate limit.
  EXPECT_EQ(p.io_opts_.rate_limits.dest_rate_limits[0].max_bytes_per_second, 2000u);
  // Traced with 10 VMs: parallel_vms 6 caps the 8 per host at 6. The 16 workers come down to the 8
  // channels, and 8 channels over 8 workers leave room for 1 disk, so the 2 asked for drop to 1.
  EXPECT_EQ(p.parallelism_.vms_per_host, 6);
  EXPECT_EQ(p.parallelism_.workers_per_disk, 8);
  EXPECT_EQ(p.parallelism_.disks_per_vm, 1);
  EXPECT_EQ(p.parallelism_.disk_shard_size, 1073741824u);
  // With the known pool, "zstd" gives zstd at the given level 7.
  EXPECT_EQ(p.io_opts_.compression_method, COMPR_ZSTD);
  EXPECT_EQ(p.io_opts_.compression_level, 7);
  EXPECT_EQ(p.trans_mode_, "lanssl");
  EXPECT_TRUE(p.skip_indep_disk_);
  EXPECT_EQ(p.retry_.slot_time, 5u);
  EXPECT_EQ(p.retry_.max_retries, 7u);
  EXPECT_EQ(p.retry_.max_internal, 9u);
  EXPECT_EQ(p.sock_timeout_.connect_timeout, 11);
  EXPECT_EQ(p.sock_timeout_.send_timeout, 12);
  EXPECT_EQ(p.sock_timeout_.recv_timeout, 13);
  EXPECT_EQ(p.resource_.update_interval, 30);
  EXPECT_EQ(p.resource_.delay, 900);
  EXPECT_EQ(p.read_buffer_size_, 4194304);
  // 8589934592 needs more than 32 bits and is kept whole.
  EXPECT_EQ(p.storage_reserved_bytes_, 8589934592u);
  EXPECT_EQ(p.storage_reserved_percent_, 15);
  EXPECT_EQ(p.fusionstorage_backup_method_, "vbs");
  EXPECT_FALSE(p.valid_data_backup_);
  // "max_waiting_timeout" replaces the retry seconds only in retry_.
  EXPECT_EQ(p.retry_.max_waiting_timeout, 1800u);
  EXPECT_EQ(p.max_seconds_retry_, 120u);
  EXPECT_EQ(p.io_opts_.max_seconds_retry, 120u);
  // The log shows the derived 8, not the 20 asked for.
  EXPECT_TRUE(log.contains(LM_INFO, "  channels = 8\n  parallel_vms = 6\n"));
}

TEST_F(Param_Test, backup_parallelism_by_number_of_vms)
{
  // With default options, VMs per host follow n up to the default 2: 1 VM gives 1, and 2 or 9 give
  // 2. With 3 channels, 6 workers come down to 3, and 3 over 3 leaves 1 disk per VM, whether or
  // not disks are set.
  struct Case {
    const char* options;
    int n;
    int vms_per_host, workers_per_disk, disks_per_vm;
  } cases[] = {
      {"{}", 1, 1, 2, 1},
      {"{}", 2, 2, 2, 1},
      {"{}", 9, 2, 2, 1},
      {R"({"channels": 8, "parallel_vms": 4, "parallel_vms_per_host": 3, "parallel_disks_per_vm": 3})",
       10, 3, 2, 3},
      {R"({"channels": 8, "parallel_vms": 4, "parallel_vms_per_host": 3, "parallel_disks_per_vm": 3})",
       2, 2, 2, 3},
      {R"({"channels": 4, "parallel_vms": 4, "parallel_vms_per_host": 4, "parallel_disks_per_vm": 1,
           "parallel_workers_per_disk": 4})",
       1, 1, 4, 1},
      // Workers beyond the channels: the channels, and one disk per VM.
      {R"({"channels": 3, "parallel_workers_per_disk": 6})", 4, 2, 3, 1},
      {R"({"channels": 3, "parallel_workers_per_disk": 6, "parallel_disks_per_vm": 1})", 4, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options << " n=" << c.n);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, c.options);
    Backup_Peer e(*job);
    e.collected_vms(c.n);
    fc::VM_Backup_Param p;
    testbed::Log_Capture log;
    ASSERT_TRUE(e.resolve_param(p));
    EXPECT_EQ(p.parallelism_.vms_per_host, c.vms_per_host);
    EXPECT_EQ(p.parallelism_.workers_per_disk, c.workers_per_disk);
    EXPECT_EQ(p.parallelism_.disks_per_vm, c.disks_per_vm);
  }
}

TEST_F(Param_Test, backup_bad_values)
{
  // Each case gives the expected return value and one line that must be logged. For accepted
  // options it also gives the derived counts and the rate limit.
  struct Case {
    const char* name;
    const char* options;
    bool ok;
    const char* message;  // a line that must be logged
    int vms_per_host, workers_per_disk, disks_per_vm;
    std::uint32_t rate;  // the rate limit (the definition's 2000, whatever the channels)
  } cases[] = {
      // Counts below 1 are used as 1, before they divide anything.
      {"zero channels", R"({"channels": 0})", true,
       "The backup option \"channels\" is 0; using 1 instead.", 1, 1, 1, 2000},
      {"negative channels", R"({"channels": -4})", true,
       "The backup option \"channels\" is -4; using 1 instead.", 1, 1, 1, 2000},
      {"zero VMs", R"({"parallel_vms": 0})", true,
       "The backup option \"parallel_vms\" is 0; using 1 instead.", 1, 2, 1, 2000},
      {"zero per host", R"({"parallel_vms_per_host": 0})", true,
       "The backup option \"parallel_vms_per_host\" is 0; using 1 instead.", 1, 2, 1, 2000},
      {"negative disks", R"({"parallel_disks_per_vm": -2})", true,
       "The backup option \"parallel_disks_per_vm\" is -2; using 1 instead.", 2, 2, 1, 2000},
      {"zero workers", R"({"parallel_workers_per_disk": 0})", true,
       "The backup option \"parallel_workers_per_disk\" is 0; using 1 instead.", 2, 1, 2, 2000},
      // Numbers that do not fit their field are refused, never cut to their low bits.
      {"channels beyond int", R"({"channels": 4294967298})", false,
       "Failed to read backup options: key \"channels\" is out of range", 0, 0, 0, 0},
      {"negative retries", R"({"retry_max_retries": -1})", false,
       "Failed to read backup options: key \"retry_max_retries\" is out of range", 0, 0, 0, 0},
      {"negative shard size", R"({"disk_shard_size": -1})", false,
       "Failed to read backup options: key \"disk_shard_size\" is out of range", 0, 0, 0, 0},
      // A disk is read through the buffer: none at all is refused before any VM is touched.
      {"no read buffer", R"({"read_buffer_size": 0})", false,
       "Refused the backup option \"read_buffer_size\" 0: a disk is read through a buffer of at "
       "least one byte.", 0, 0, 0, 0},
      {"negative read buffer", R"({"read_buffer_size": -1})", false,
       "Refused the backup option \"read_buffer_size\" -1", 0, 0, 0, 0},
      // Another JSON kind keeps the default.
      {"channels as text", R"({"channels": "4"})", true, "channels = 2", 2, 2, 1, 2000},
      {"options not an object", "[]", false, "opts_->value() is not object!", 0, 0, 0, 0},
  };
  // Zero workers traced: workers become 1, so 2 channels over 1 worker leave room for 2 disks per
  // VM, against 1 with the default workers. Zero channels: one channel leaves 1 VM per host, 1
  // worker and 1 disk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, c.options);
    Backup_Peer e(*job);
    // Three VMs for every case.
    e.collected_vms(3);
    fc::VM_Backup_Param p;
    testbed::Log_Capture log;
    // The message is checked on success too. For "channels" given as text, it is the summary line
    // showing the default 2.
    EXPECT_EQ(e.resolve_param(p), c.ok);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    // A refused document gives no counts to check.
    if (!c.ok)
      continue;
    EXPECT_EQ(p.parallelism_.vms_per_host, c.vms_per_host);
    EXPECT_EQ(p.parallelism_.workers_per_disk, c.workers_per_disk);
    EXPECT_EQ(p.parallelism_.disks_per_vm, c.disks_per_vm);
    EXPECT_EQ(p.io_opts_.rate_limits.dest_rate_limits[0].max_bytes_per_second, c.rate);
  }
}

TEST_F(Param_Test, backup_pool_and_host_failures)
{
  struct Case {
    const char* name;
    const char* pool;
    const char* host_id;
    const char* message;
  } cases[] = {
      {"unknown pool", "pool-x", "inst-7", "Failed to get storage pool[pool-x]'s information."},
      {"pool without its folder", "no-folder", "inst-7", "Failed to set IO options by pool."},
      {"host id with a slash", pool_uuid, "../inst", "Refused the host id '../inst'"},
      {"empty host id", pool_uuid, "", "Refused the host id ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, "{}");
    // The definition is changed before the executor is built from the job.
    job->definition()->target().id(c.pool);
    job->definition()->host_id(c.host_id);
    Backup_Peer e(*job);
    e.collected_vms(2);
    fc::VM_Backup_Param p;
    testbed::Log_Capture log;
    // Each case must fail, log its error, and leave pool_url_ empty.
    EXPECT_FALSE(e.resolve_param(p));
    EXPECT_TRUE(log.contains(LM_ERROR, c.message));
    EXPECT_EQ(p.pool_url_, "");
  }
}

TEST_F(Param_Test, backup_compression_names)
{
  // The method is chosen before the pool is asked, so an unknown pool shows it unchanged.
  struct Case {
    const char* name;
    Compression_Method method;
  } cases[] = {{"", COMPR_AUTO},     {"none", COMPR_AUTO}, {"bogus", COMPR_AUTO},
               {"auto", COMPR_AUTO}, {"lzop", COMPR_LZOP}, {"ZSTD", COMPR_ZSTD}};
  // Each call returns false on the unknown pool. What is checked is what io holds afterwards.
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_BACKUP, "{}");
  job->definition()->target().id("pool-x");
  Backup_Peer e(*job);
  testbed::Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client_IO_Base::Options io;
    // Empty, "none" and unknown names give COMPR_AUTO, "lzop" gives lzop, and "ZSTD" in capitals
    // gives zstd.
    EXPECT_FALSE(e.set_io_options(2, c.name, 3, io));
    EXPECT_EQ(io.compression_method, c.method);
    // In each case the level passed in is stored unchanged and overwrite is set.
    EXPECT_EQ(io.compression_level, 3);
    EXPECT_TRUE(io.overwrite);
  }
}

// ---- what crosses the network in clear ----

TEST_F(Param_Test, each_job_warns_once_of_what_crosses_the_network_unencrypted)
{
  // The exact warning texts. Each job must log each text once in the cases marked, and not at all
  // otherwise.
  const std::string lan = "moves NFS disks over transport \"lan\": the disks' contents and the "
                          "CNA access token cross the network unencrypted. Set the job option "
                          "\"transport_mode\" to \"lanssl\" to carry them over TLS.";
  const std::string http = "reaches VRM vrm.example:7070 over plain HTTP: the VRM password and "
                           "session tokens cross the network unencrypted. Set \"ssl\": true in "
                           "the host settings' VRM account to use HTTPS.";
  struct Case {
    const char* options;
    bool vrm_ssl;
    bool warn_lan;
    bool warn_http;
  };
  // The transport warning appears for empty or "lan" transport, not for "lanssl" or "san". The
  // HTTP warning appears only when the VRM account has ssl off.
  const Case cases[] = {
      {"{}", true, true, false},  // "" is "lan"
      {R"({"transport_mode": "lan"})", true, true, false},
      {R"({"transport_mode": "lanssl"})", true, false, false},
      {R"({"transport_mode": "san"})", true, false, false},
      {R"({"transport_mode": "lanssl"})", false, false, true},
      {"{}", false, true, true},
  };
  for (const Case& c : cases) {
    // Each case runs for both kinds, and each warning begins with "The backup job" or "The restore
    // job".
    for (const Job_Definition_Type type : {JOB_DEFINITION_BACKUP, JOB_DEFINITION_RESTORE}) {
      const bool backup = type == JOB_DEFINITION_BACKUP;
      const std::string kind = backup ? "backup" : "restore";
      SCOPED_TRACE(kind + " " + c.options + (c.vrm_ssl ? " https" : " http"));
      ACE_Intrusive_Auto_Ptr<Job> job = make_job(type, c.options);
      testbed::Log_Capture log;
      if (backup) {
        Backup_Peer e(*job);
        e.collected_vms(2);
        e.vrm().host = "vrm.example";
        e.vrm().port = 7070;
        e.vrm().ssl = c.vrm_ssl;
        fc::VM_Backup_Param p;
        ASSERT_TRUE(e.resolve_param(p));
      } else {
        Restore_Peer e(*job);
        e.vrm().host = "vrm.example";
        e.vrm().port = 7070;
        e.vrm().ssl = c.vrm_ssl;
        fc::VM_Restore_Param p;
        // The restore side gets its count of entries, here 2, as the first argument.
        ASSERT_TRUE(e.resolve_param(2, p));
      }
      // The count must be exactly 1 or 0, so a warning logged twice by one job fails.
      EXPECT_EQ(log.count("The " + kind + " job " + lan), c.warn_lan ? 1u : 0u);
      EXPECT_EQ(log.count("The " + kind + " job " + http), c.warn_http ? 1u : 0u);
      // The transport warning is logged at warning level.
      EXPECT_EQ(log.contains(LM_WARNING, "The " + kind + " job " + lan), c.warn_lan);
    }
  }
}

// ---- the restore job ----

TEST_F(Param_Test, restore_defaults_and_options)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE, "{}");
  Restore_Peer e(*job);
  e.vrm().host = "vrm.example";
  fc::VM_Restore_Param p;
  testbed::Log_Capture log;
  // 3 entries here; the restore parallelism is derived from this count.
  ASSERT_TRUE(e.resolve_param(3, p));
  EXPECT_EQ(p.parallelism_.vms_per_host, 2);
  EXPECT_EQ(p.parallelism_.workers_per_disk, 2);
  EXPECT_EQ(p.parallelism_.disks_per_vm, 1);
  EXPECT_EQ(p.parallelism_.disk_shard_size, 2147483648u);
  EXPECT_EQ(p.retry_.max_waiting_timeout, 600u);  // not the definition's 120
  EXPECT_FALSE(p.reserve_mac_);
  EXPECT_TRUE(p.snapshot_before_overwrite_);
  EXPECT_FALSE(p.start_vm_);
  // Restore compression stays automatic. The definition's retry seconds and rate limit reach the
  // IO options as they do for backup.
  EXPECT_EQ(p.io_opts_.compression_method, COMPR_AUTO);
  EXPECT_EQ(p.io_opts_.max_seconds_retry, 120u);
  EXPECT_EQ(p.io_opts_.rate_limits.dest_rate_limits[0].max_bytes_per_second, 2000u);
  EXPECT_EQ(p.io_opts_.extra_options.at("X-Access-Key"), "host-key");
  EXPECT_EQ(p.def_id_, job->definition()->id());
  EXPECT_EQ(p.host_id_, "inst-7");
  EXPECT_EQ(p.resource_uuid_, "src-1");
  EXPECT_EQ(p.target_device_id_, "dev-9");
  EXPECT_EQ(p.access_key_, "host-key");
  EXPECT_EQ(p.backupd_host_, "backupd.example");
  EXPECT_EQ(p.backupd_port_, 8443);
  EXPECT_TRUE(p.backupd_ssl_);
  EXPECT_EQ(p.max_seconds_retry_, 120u);
  EXPECT_EQ(p.owner_host_, "vrm.example");
  EXPECT_EQ(p.vrm_info_.host, "vrm.example");
  // The activity id, backup set uuid and rollback snapshot URI stay empty in the job-wide set.
  EXPECT_EQ(p.activity_id_, "");
  EXPECT_EQ(p.bset_uuid_, "");
  EXPECT_EQ(p.rollback_snap_uri_, "");
  EXPECT_TRUE(log.contains(LM_INFO,
                           "FusionCompute restore options:\n  channels = 2\n  parallel_vms = 2\n"
                           "  parallel_vms_per_host = 2\n  parallel_disks_per_vm = 1\n"
                           "  parallel_workers_per_disk = 2\n  disk_shard_size = 2147483648\n"));

  // Every restore key, each set away from its default.
  job = make_job(JOB_DEFINITION_RESTORE, R"({
      "channels": 20, "start_vm": true, "transport_mode": "san", "parallel_vms": 6,
      "parallel_vms_per_host": 8, "parallel_disks_per_vm": 2, "parallel_workers_per_disk": 16,
      "disk_shard_size": 4096, "retry_slot_time": 5, "retry_max_retries": 7,
      "retry_max_internal": 9, "sock_connect_timeout": 11, "sock_send_timeout": 12,
      "sock_recv_timeout": 13, "max_waiting_timeout": 77, "resource_update_interval": 30,
      "resource_delay": 900, "reserve_mac": true, "snapshot_before_overwrite": false})");
  Restore_Peer e2(*job);
  fc::VM_Restore_Param q;
  // With 10 entries, parallel_vms 6 stands and caps the 8 per host at 6. The 16 workers come down
  // to 8 channels, leaving room for 1 disk where 2 were asked.
  ASSERT_TRUE(e2.resolve_param(10, q));
  EXPECT_EQ(q.io_opts_.rate_limits.dest_rate_limits[0].max_bytes_per_second, 2000u);
  EXPECT_EQ(q.parallelism_.vms_per_host, 6);
  EXPECT_EQ(q.parallelism_.workers_per_disk, 8);
  EXPECT_EQ(q.parallelism_.disks_per_vm, 1);
  EXPECT_EQ(q.parallelism_.disk_shard_size, 4096u);
  EXPECT_TRUE(q.start_vm_);
  EXPECT_EQ(q.trans_mode_, "san");
  EXPECT_EQ(q.retry_.slot_time, 5u);
  EXPECT_EQ(q.retry_.max_retries, 7u);
  EXPECT_EQ(q.retry_.max_internal, 9u);
  EXPECT_EQ(q.sock_timeout_.connect_timeout, 11);
  EXPECT_EQ(q.sock_timeout_.send_timeout, 12);
  EXPECT_EQ(q.sock_timeout_.recv_timeout, 13);
  // Here max_waiting_timeout replaces the restore default of 600.
  EXPECT_EQ(q.retry_.max_waiting_timeout, 77u);
  EXPECT_EQ(q.resource_.update_interval, 30);
  EXPECT_EQ(q.resource_.delay, 900);
  EXPECT_TRUE(q.reserve_mac_);
  EXPECT_FALSE(q.snapshot_before_overwrite_);
}

TEST_F(Param_Test, restore_parallelism_by_number_of_entries_and_bad_values)
{
  // One entry caps VMs at 1 whatever is asked. 8 channels over the default workers leave room for
  // 2 disks per VM here, against 1 with the default channels. No entries give 0 VMs. 2147483648 is
  // one past the largest int and is refused.
  struct Case {
    const char* name;
    const char* options;
    int entries;
    bool ok;
    const char* message;
    int vms_per_host, workers_per_disk, disks_per_vm;
  } cases[] = {
      {"one entry", R"({"parallel_vms": 8, "parallel_vms_per_host": 8, "channels": 8})", 1, true,
       "parallel_vms = 1", 1, 2, 2},
      {"no entries", "{}", 0, true, "parallel_vms = 0", 0, 2, 1},
      {"four workers for one disk", R"({"channels": 8, "parallel_workers_per_disk": 4,
         "parallel_disks_per_vm": 1})", 2, true, "channels = 8", 2, 4, 1},
      {"zero channels", R"({"channels": 0})", 3, true,
       "The restore option \"channels\" is 0; using 1 instead.", 1, 1, 1},
      {"negative per host", R"({"parallel_vms_per_host": -1})", 3, true,
       "The restore option \"parallel_vms_per_host\" is -1; using 1 instead.", 1, 2, 1},
      {"disks beyond int", R"({"parallel_disks_per_vm": 2147483648})", 3, false,
       "Failed to read restore options: key \"parallel_disks_per_vm\" is out of range", 0, 0, 0},
      {"options not an object", "7", 3, false, "opts_->value() is not object!", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE, c.options);
    Restore_Peer e(*job);
    fc::VM_Restore_Param p;
    testbed::Log_Capture log;
    EXPECT_EQ(e.resolve_param(c.entries, p), c.ok);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    if (!c.ok)
      continue;
    EXPECT_EQ(p.parallelism_.vms_per_host, c.vms_per_host);
    EXPECT_EQ(p.parallelism_.workers_per_disk, c.workers_per_disk);
    EXPECT_EQ(p.parallelism_.disks_per_vm, c.disks_per_vm);
  }
}

TEST_F(Param_Test, restore_source_without_an_id)
{
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"[]", "src_->value() is not object!"},
      {"{}", "src_id is NULL"},
      {R"({"id": 5})", "src_id is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE, "{}", c.source);
    Restore_Peer e(*job);
    fc::VM_Restore_Param p;
    testbed::Log_Capture log;
    EXPECT_FALSE(e.resolve_param(2, p));
    // A source that is not an object, has no id, or has a numeric id stops resolve_param with an
    // emergency-level message. A numeric id counts as no id.
    EXPECT_TRUE(log.contains(LM_EMERGENCY, c.message));
  }
}

TEST_F(Param_Test, restore_entries_never_inherit_each_others_fields)
{
  // reserve_mac is set to check that a job-wide option reaches each entry.
  ACE_Intrusive_Auto_Ptr<Job> job = make_job(JOB_DEFINITION_RESTORE, R"({"reserve_mac": true})");
  Restore_Peer e(*job);
  e.vrm().host = "vrm.example";
  fc::VM_Restore_Param job_param;
  testbed::Log_Capture log;
  ASSERT_TRUE(e.resolve_param(2, job_param));

  fc::Restore_Source_Entry overwrite;
  overwrite.source.vm_uuid = "src-vm-1";
  overwrite.source.vm_name = "web";
  overwrite.source.catalog_pool_uuid = "pool-a";
  // A restore_vm_uri makes this entry restore over an existing VM. fresh has none, so it restores
  // to a new VM.
  overwrite.options.restore_vm_uri = "/service/sites/1/vms/i-1";
  overwrite.options.restore_timepoint = "1700000000";
  fc::Restore_Source_Entry fresh;
  fresh.source.vm_uuid = "src-vm-2";
  fresh.source.vm_name = "db";
  fresh.options.restore_timepoint = "1700000500";

  // The first entry goes all the way: its target is loaded and snapshotted before overwriting.
  fc::VM_Restore_Param first = fc::Restore_Executor::entry_param(job_param, overwrite);
  // original_restore follows from the presence of restore_vm_uri. The source VM, timepoint and
  // catalog pool come from the entry.
  EXPECT_TRUE(first.restore_target_vm_.original_restore);
  EXPECT_EQ(first.restore_target_vm_.vm_uri, "/service/sites/1/vms/i-1");
  EXPECT_EQ(first.backup_set_source_vm_.vm_uuid, "src-vm-1");
  EXPECT_EQ(first.backup_set_source_vm_.vm_name, "web");
  EXPECT_EQ(first.timepoint_, "1700000000");
  EXPECT_EQ(first.pool_uuid_, "pool-a");
  // Written the way later steps would fill them on the first entry's own set: target name and
  // location, rollback snapshot and disk holders.
  first.restore_target_vm_.vm_name = "web-target";
  first.restore_target_vm_.location_urn = "urn:sites:1:clusters:2";
  first.rollback_snap_uri_ = "/service/sites/1/vms/i-1/snapshots/s-1";
  first.disk_holders_ = {{"holder-vm-1", "db-node-2"}};

  // The next entry, restored to a new VM, starts clean.
  const fc::VM_Restore_Param second = fc::Restore_Executor::entry_param(job_param, fresh);
  // None of the first entry's values show up in the second. Its pool uuid is empty because fresh
  // gives none.
  EXPECT_FALSE(second.restore_target_vm_.original_restore);
  EXPECT_EQ(second.restore_target_vm_.vm_uri, "");
  EXPECT_EQ(second.restore_target_vm_.vm_name, "");
  EXPECT_EQ(second.restore_target_vm_.location_urn, "");
  EXPECT_EQ(second.rollback_snap_uri_, "");
  EXPECT_EQ(second.pool_uuid_, "");
  EXPECT_EQ(second.timepoint_, "1700000500");
  EXPECT_EQ(second.backup_set_source_vm_.vm_uuid, "src-vm-2");
  // Job-wide fields are the job's.
  EXPECT_TRUE(second.reserve_mac_);
  EXPECT_EQ(second.owner_host_, "vrm.example");
  EXPECT_EQ(second.parallelism_.vms_per_host, 2);

  // Even a job-wide set that was written to by mistake hands nothing of it on.
  fc::VM_Restore_Param dirty(first);
  // bset_uuid_ is written too, so dirty carries every per-entry field checked below.
  dirty.bset_uuid_ = "set-1";
  // Each per-entry field comes out reset even though the set passed in already holds a value for
  // it.
  const fc::VM_Restore_Param third = fc::Restore_Executor::entry_param(dirty, fresh);
  EXPECT_EQ(third.rollback_snap_uri_, "");
  EXPECT_EQ(third.bset_uuid_, "");
  EXPECT_EQ(third.restore_target_vm_.vm_name, "");
  EXPECT_EQ(third.restore_target_vm_.location_urn, "");
  EXPECT_EQ(third.pool_uuid_, "");
  EXPECT_TRUE(third.disk_holders_.empty());

  // What the servant receives shows it too.
  json_spirit::Object dumped;
  // The set is written as the JSON object sent to the servant. An empty disk_holders map is left
  // out, not written empty.
  second >> dumped;
  EXPECT_EQ(dumped.at("rollback_snap_uri").get_str(), "");
  EXPECT_EQ(dumped.at("restore_target_vm").get_obj().at("vm_name").get_str(), "");
  EXPECT_EQ(dumped.count("disk_holders"), 0u);

  // The VMs that hold the target's disks as well reach the servant with their names, which
  // refuses a holder without a uuid.
  json_spirit::Object with_holders;
  first >> with_holders;
  fc::VM_Restore_Param read;
  // Reading the dump back keeps each holder's uuid and name. operator<< returns false on a refused
  // object.
  ASSERT_TRUE(read << with_holders);
  EXPECT_EQ(read.disk_holders_, (std::map<std::string, std::string>{{"holder-vm-1", "db-node-2"}}));
  // A number, an object with a name but no uuid, and an empty string: each, as the only holder,
  // must make reading fail.
  for (const json_spirit::Value& bad : {json_spirit::Value(7), json_spirit::Value(json_spirit::Object{{"name", json_spirit::Value("x")}}),
                                        json_spirit::Value("")}) {
    with_holders["disk_holders"] = json_spirit::Array{bad};
    EXPECT_FALSE(read << with_holders) << json_spirit::write(bad);
  }
}

} // namespace

// gtest owns its environments.
::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);
