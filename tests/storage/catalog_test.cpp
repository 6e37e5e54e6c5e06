// The catalog: backup-set records, commits, the three views over a chain of full, incremental
// and cumulative sets, and two processes that write and read the database at once.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "platform/catalog/catalog_db.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/catalog/catalog_views.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/planted_file.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using storage_test::Temp_Dir;

TEST(Backup_Set_Records, defaults_and_storage_kind)
{
  const FusionCompute_Backup_Set::Volume v;
  EXPECT_FALSE(v.thin);
  EXPECT_EQ(0, v.quantity);
  EXPECT_EQ(0, v.sequence_num);
  EXPECT_EQ(0u, v.block_size);
  EXPECT_TRUE(v.snapshot.uuid.empty() && v.snapshot.chg_id.empty() &&
              v.snapshot.snap_name_on_dev.empty());
  EXPECT_EQ(0, FusionCompute_Backup_Set::Network_Adapter().sequence_num);

  struct Case {
    const char* type;
    bool fusionone;
  } cases[] = {{"FusionOneStorage", true}, {"fusiononestorage", false},
               {"FusionOneStorage ", false}, {"DSWARE", false}, {"", false}};
  for (const Case& c : cases) {
    FusionCompute_Backup_Set::Volume x;
    x.storage_type = c.type;
    EXPECT_EQ(c.fusionone, x.is_fusionone_storage()) << '"' << c.type << '"';
  }
}

FusionCompute_Backup_Set sample_set()
{
  FusionCompute_Backup_Set s;
  s.uuid = "set-1";
  s.vm_uuid = "vm-1";
  for (const char* id : {"vol-a", "vol-b"}) {
    FusionCompute_Backup_Set::Volume v;
    v.uuid = id;
    v.storage_type = "DSWARE";
    v.block_size = 2097152;
    v.snapshot.chg_id = std::string("chg-") + id;
    s.volumes.push_back(v);
  }
  FusionCompute_Backup_Set::Network_Adapter n;
  n.mac = "28:6e:d4:88:c6:01";
  s.network_adapters.push_back(n);
  s.add_storage("pool-1", 1234, {{"code_name", "sorvel"}});
  for (int i = 0; i < 3; ++i) {
    Backup_Piece p;
    p.path = "act/vol-a/" + std::to_string(i) + ".zst";
    p.size = 100 + i;
    p.object = "vol-a";
    s.pieces.push_back(p);
  }
  return s;
}

TEST(Backup_Set_Records, copies_are_independent)
{
  const FusionCompute_Backup_Set src = sample_set();
  FusionCompute_Backup_Set copy = src;
  ASSERT_EQ(2u, copy.volumes.size());
  ASSERT_EQ(1u, copy.network_adapters.size());
  ASSERT_EQ(1u, copy.storages.size());
  ASSERT_EQ(3u, copy.pieces.size());
  EXPECT_EQ("pool-1", copy.storages[0].pool_uuid);
  EXPECT_EQ("sorvel", copy.storages[0].attrs.at("code_name").get_str());
  copy.pieces[1].path = "changed";
  copy.get_volume("vol-b")->snapshot.chg_id = "changed";
  EXPECT_EQ("act/vol-a/1.zst", src.pieces[1].path);
  EXPECT_EQ("chg-vol-b", src.get_volume("vol-b")->snapshot.chg_id);
  EXPECT_EQ(nullptr, src.get_volume("vol-c"));
  Backup_Set_Storage_Selector sel(copy.storages, Backup_Set_Storage_Selector::M_SOURCE);
  EXPECT_EQ("pool-1", sel.pool_uuid());
}

TEST(Backup_Set_Records, generated_record_holds_every_key_the_reader_takes)
{
  json_spirit::Object o;
  ASSERT_TRUE(sample_set().generate(o));
  for (const char* key : {"vm_name", "vm_uuid", "vm_uri", "location_urn", "os_type", "snapshot_urn",
                          "os_version", "cpu_count", "memory_mbytes", "volumes", "network_adapters",
                          "storages", "pieces", "name", "type", "instance_version", "uri", "uuid",
                          "uid", "incarnation", "size", "source_size", "boot_firmware"})
    EXPECT_TRUE(o.count(key)) << key;
  const json_spirit::Object& vol = o.at("volumes").get_array()[1].get_obj();
  for (const char* key : {"name", "urn", "uuid", "pci_type", "quantity", "sequence_num",
                          "storage_type", "datastore_urn", "block_size", "thin", "snapshot"})
    EXPECT_TRUE(vol.count(key)) << key;
  EXPECT_EQ("chg-vol-b", vol.at("snapshot").get_obj().at("chg_id").get_str());
  EXPECT_EQ(2097152u, vol.at("block_size").get_uint());
  const json_spirit::Object& piece = o.at("pieces").get_array()[2].get_obj();
  EXPECT_EQ("act/vol-a/2.zst", piece.at("path").get_str());
  EXPECT_EQ("vol-a", piece.at("object").get_str());
  EXPECT_EQ("pool-1", o.at("storages").get_array()[0].get_obj().at("pool_uuid").get_str());
}

// Points the agent's state folder at a scratch folder for the test's life.
class Catalog : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char* old = getenv("FC_ROOT_DIR");
    had_root_ = old != nullptr;
    if (had_root_)
      old_root_ = old;
    setenv("FC_ROOT_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override
  {
    if (had_root_)
      setenv("FC_ROOT_DIR", old_root_.c_str(), 1);
    else
      unsetenv("FC_ROOT_DIR");
  }

  static FusionCompute_Backup_Set make(const std::string& uuid, const std::string& type,
                                       const std::string& chain, std::uint32_t end,
                                       const std::string& vm = "vm-1",
                                       const std::string& resource = "res-1",
                                       const std::string& pool = "pool-1")
  {
    FusionCompute_Backup_Set s;
    s.uuid = uuid;
    s.type = type;
    s.incarnation = chain;
    s.end_time = end;
    s.start_time = end - 10;
    s.vm_uuid = vm;
    s.resource_uuid = resource;
    s.uri = "host/def";
    s.add_storage(pool, 1, json_spirit::Object());
    Backup_Piece p;
    p.path = "act-" + uuid + "/vol/0.zst";
    p.object = "vol";
    s.pieces.push_back(p);
    return s;
  }

  // The uuids a view answers, in order.
  static std::vector<std::string> view(Catalog_Operator& op, const std::string& name,
                                       const json_spirit::Object& query, bool* ok = nullptr)
  {
    json_spirit::Value out;
    const bool good = op.get_view("fusioncompute", name, query, out);
    if (ok != nullptr)
      *ok = good;
    std::vector<std::string> uuids;
    if (good)
      for (const json_spirit::Value& v : out.get_array())
        uuids.push_back(v.get_obj().at("uuid").get_str());
    return uuids;
  }

  Temp_Dir dir_;
  bool had_root_ = false;
  std::string old_root_;
};

using U = std::vector<std::string>;

TEST_F(Catalog, views_follow_the_chain_rules)
{
  RESTful_Catalog_Operator rest("backupd", 443, true, "key", -1, 3);
  // Chain F1: F1, I1, I2, C1, I3. Then a new chain F2 (I4 was asked to be incremental but fell
  // back to full, so it starts chain I4 of its own), I5. Other VMs and resources around them.
  const FusionCompute_Backup_Set sets[] = {
      make("F1", "full", "F1", 1000),
      make("I1", "incremental", "F1", 2000),
      make("other-vm", "full", "other-vm", 2100, "vm-2"),
      make("I2", "incremental", "F1", 3000),
      make("C1", "cumulative", "F1", 4000),
      make("I3", "incremental", "F1", 5000),
      make("other-res", "full", "other-res", 5100, "vm-1", "res-2"),
      make("F2", "full", "F2", 6000, "vm-1", "res-1", "pool-2"),
      make("I4", "incremental", "I4", 7000),
      make("I5", "incremental", "I4", 8000),
      // vm-3 ends on a cumulative set; vm-4's only set asked to be cumulative and fell back.
      make("F3", "full", "F3", 1000, "vm-3"),
      make("I6", "incremental", "F3", 2000, "vm-3"),
      make("C2", "cumulative", "F3", 3000, "vm-3"),
      make("C3", "cumulative", "C3", 1000, "vm-4"),
  };
  for (const FusionCompute_Backup_Set& s : sets)
    ASSERT_TRUE(rest.commit(s, true)) << rest.error_text();

  const json_spirit::Object vm1 = {{"vm_uuid", "vm-1"}, {"resource_uuid", "res-1"}};
  auto with = [&](json_spirit::Object q, const char* k, json_spirit::Value v) {
    q[k] = std::move(v);
    return q;
  };
  struct Case {
    const char* name;
    const char* view;
    json_spirit::Object query;
    U want;
  } cases[] = {
      {"base of an incremental: the latest set", "catalogs2", with(vm1, "type", "incremental"), {"I5"}},
      {"base of a cumulative: the latest full set", "catalogs2", with(vm1, "type", "cumulative"), {"I4"}},
      {"any resource", "catalogs2", {{"vm_uuid", "vm-1"}, {"type", "cumulative"}}, {"I4"}},
      {"no sets", "catalogs2", {{"vm_uuid", "vm-9"}, {"type", "incremental"}}, {}},
      {"base of an incremental: never a cumulative that continues a chain", "catalogs2",
       {{"vm_uuid", "vm-3"}, {"type", "incremental"}}, {"I6"}},
      {"a cumulative that started its chain is a base", "catalogs2",
       {{"vm_uuid", "vm-4"}, {"type", "incremental"}}, {"C3"}},
      {"restore after the cumulative", "restore2", {{"vm_uuid", "vm-3"}}, {"F3", "C2"}},
      {"latest full in a pool", "catalogs",
       {{"vm_uuid", "vm-1"}, {"type", "full"}, {"pool_uuid", "pool-1"}, {"limit", 1}}, {"I4"}},
      {"fulls in a pool, oldest first", "catalogs",
       {{"vm_uuid", "vm-1"}, {"type", "full"}, {"pool_uuid", "pool-1"}, {"limit", 5}},
       {"F1", "other-res", "I4"}},
      {"incrementals", "catalogs", {{"vm_uuid", "vm-1"}, {"type", "incremental"}, {"limit", 2}},
       {"I3", "I5"}},
      {"restore the latest", "restore2", vm1, {"I4", "I5"}},
      // I3 names no base: it was read against what the next backup's base was then, I2.
      {"after a cumulative", "restore2", with(vm1, "set_uuid", "I3"), {"F1", "I1", "I2", "I3"}},
      {"incrementals only", "restore2", with(vm1, "set_uuid", "I2"), {"F1", "I1", "I2"}},
      {"a cumulative", "restore2", with(vm1, "set_uuid", "C1"), {"F1", "C1"}},
      {"a full", "restore2", with(vm1, "set_uuid", "F1"), {"F1"}},
      {"a set of another resource is not found", "restore2", with(vm1, "set_uuid", "other-res"), {}},
      {"time point between sets", "restore2", with(vm1, "timepoint", "3500"), {"F1", "I1", "I2"}},
      {"time point on a set", "restore2", with(vm1, "timepoint", "4000"), {"F1", "C1"}},
      {"time point as a date", "restore2", with(vm1, "timepoint", "1970-01-01T01:30:00Z"),
       {"F1", "I1", "I2", "I3"}},
      {"time point before everything", "restore2", with(vm1, "timepoint", "999"), {}},
      {"pool filter", "restore2", with(vm1, "pool_uuid", "pool-2"), {"F2"}},
  };
  Catalog_Operator agent(-1, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    EXPECT_EQ(c.want, view(rest, c.view, c.query, &ok));
    EXPECT_TRUE(ok) << rest.error_text();
    EXPECT_EQ(c.want, view(agent, c.view, c.query));
  }
}

// Sets that name their base: a restore replays exactly the target's own base chain, whatever
// sets of the chain lie between (a cumulative set between two incrementals holds blocks the
// later one may have put back to their base's content).
TEST_F(Catalog, restore_replays_the_recorded_bases)
{
  Catalog_Operator op(-1, -1);
  const auto based = [](FusionCompute_Backup_Set s, const std::string& base) {
    s.base_uuid = base;
    return s;
  };
  const FusionCompute_Backup_Set sets[] = {
      make("F", "full", "F", 1000),
      based(make("I1", "incremental", "F", 2000), "F"),
      based(make("C1", "cumulative", "F", 3000), "F"),
      based(make("I2", "incremental", "F", 4000), "I1"),
      based(make("C2", "cumulative", "F", 5000), "F"),
      based(make("I3", "incremental", "F", 6000), "I2"),
      // Read against an older set than the rule would pick now (its base was the latest then).
      based(make("I4", "incremental", "F", 7000), "I1"),
      // Sets whose base the catalog does not hold, or holds in another chain.
      based(make("L1", "incremental", "F", 8000), "gone"),
      make("G", "full", "G", 8500),
      based(make("L2", "incremental", "F", 9000), "G"),
  };
  for (const FusionCompute_Backup_Set& s : sets)
    ASSERT_TRUE(op.commit(s, true)) << op.error_text();
  const json_spirit::Object vm1 = {{"vm_uuid", "vm-1"}};
  auto target = [&](const char* uuid) {
    json_spirit::Object q = vm1;
    q["set_uuid"] = uuid;
    return q;
  };
  struct Case {
    const char* name;
    json_spirit::Object query;
    U want;
    bool ok;
  } cases[] = {
      {"incremental after a cumulative", target("I2"), {"F", "I1", "I2"}, true},
      {"cumulative", target("C2"), {"F", "C2"}, true},
      {"incremental after two cumulatives", target("I3"), {"F", "I1", "I2", "I3"}, true},
      {"time point", json_spirit::Object{{"vm_uuid", "vm-1"}, {"timepoint", "6500"}}, {"F", "I1", "I2", "I3"}, true},
      {"an older base", target("I4"), {"F", "I1", "I4"}, true},
      {"base not in the catalog", target("L1"), {}, false},
      {"base in another chain", target("L2"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    EXPECT_EQ(c.want, view(op, "restore2", c.query, &ok));
    EXPECT_EQ(c.ok, ok);
  }
  // The base of the next backup stays what it was.
  EXPECT_EQ(U({"G"}), view(op, "catalogs2", {{"vm_uuid", "vm-1"}, {"type", "cumulative"}}));
  EXPECT_EQ(U({"L2"}), view(op, "catalogs2", {{"vm_uuid", "vm-1"}, {"type", "incremental"}}));
}

TEST_F(Catalog, records_come_back_as_committed)
{
  Catalog_Operator op(-1, -1);
  FusionCompute_Backup_Set s = sample_set();
  s.incarnation = s.uuid;
  s.end_time = 0;  // the catalog stamps it
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_TRUE(op.commit(s, true));
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  json_spirit::Value out;
  ASSERT_TRUE(op.get_view("fusioncompute", "restore2", {{"vm_uuid", "vm-1"}}, out));
  ASSERT_EQ(1u, out.get_array().size());
  json_spirit::Object want;
  ASSERT_TRUE(s.generate(want));
  json_spirit::Object got = out.get_array()[0].get_obj();
  EXPECT_GE(got.at("end_time").get_int64(), before);
  EXPECT_LE(got.at("end_time").get_int64(), after);
  got.erase("end_time");
  want.erase("end_time");
  EXPECT_EQ(json_spirit::Value(want), json_spirit::Value(got));
}

// The database and the files SQLite keeps beside it name VMs and their addresses: none of them
// may be readable by others, whatever the umask lets through.
TEST_F(Catalog, database_files_are_created_for_the_agent_and_its_group_only)
{
  const mode_t old_umask = ::umask(022);
  {
    Catalog_Operator op(-1, -1);
    ASSERT_TRUE(op.commit(make("set-1", "full", "set-1", 1000), true)) << op.error_text();
    const std::string db = dir_.path() + "/var/opt/varnel/orbane3/agent/catalog/catalog.db";
    int seen = 0;
    for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
      struct stat st;
      if (::stat(file.c_str(), &st) != 0)
        continue;
      ++seen;
      EXPECT_EQ(0640u, st.st_mode & 0777u) << file;
    }
    EXPECT_GE(seen, 2) << "the database and its write-ahead log while a connection is open";
  }
  ::umask(old_umask);
}

// Something else planted at the database's name or at its set-up lock: refused by name, and the
// file a link points at is left as it was.
TEST_F(Catalog, the_database_files_refuse_what_was_planted_there)
{
  const std::string db = catalog::Catalog_DB::default_path();  // makes the folder
  ASSERT_FALSE(db.empty());
  const std::string outside = dir_.path() + "/outside";
  for (const std::string& at : {db, db + ".lock"}) {
    for (const testbed::Planted& p : testbed::planted_cases()) {
      SCOPED_TRACE(at + ": " + p.name);
      ASSERT_TRUE(testbed::plant(p.kind, at, outside));
      catalog::Catalog_DB c;
      EXPECT_FALSE(c.open(db, 1));
      EXPECT_NE(c.error().find("'" + at + "': it " + p.reason), std::string::npos) << c.error();
      EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
      ::unlink(at.c_str());
    }
  }
}

// A write past the file-size limit fails (SIGXFSZ ignored, as the agent and its servants do):
// SQLite's "disk I/O error" carries the reason, so the job's message can name it. Each case runs
// in a child process, since the limit binds the whole process.
TEST_F(Catalog, a_file_size_limit_is_named_in_the_error)
{
  {
    // Closed before the cases: SQLite removes its -wal and -shm files with the last connection.
    Catalog_Operator setup(-1, -1);
    ASSERT_TRUE(setup.commit(make("first", "full", "first", 100), true)) << setup.error_text();
  }
  const std::string db = catalog::Catalog_DB::default_path();
  struct Case {
    const char* what;
    rlim_t limit;
    std::size_t record_bytes;  // the size of the set committed; 0: only open
    const char* want;          // the step the error names
  } cases[] = {
      {"nothing may grow: the database cannot be opened", 0, 0, "Failed to prepare catalog database"},
      {"a few KiB: the shared-memory file cannot grow", 8 << 10, 0,
       "Failed to prepare catalog database"},
      {"a set bigger than the room left", 64 << 10, 256 << 10, "backup set big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const struct rlimit limit = {c.limit, c.limit};
      if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(2);
      catalog::Catalog_DB cat;
      bool ok = cat.open(db, 5);
      if (ok && c.record_bytes != 0) {
        FusionCompute_Backup_Set big = make("big", "full", "big", 200);
        big.vm_name.assign(c.record_bytes, 'x');
        ok = cat.commit(big, "fusioncompute", true);
      }
      // Exit 0: it failed, and here is why.
      const std::string& text = cat.error();
      const bool told = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      _exit(!ok && told ? 0 : 1);
    }
    ::close(fds[1]);
    std::string error;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      error.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the limited catalog did not fail";
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  }
  // Without the limit the catalog is whole: the failed commit left nothing.
  Catalog_Operator op(-1, -1);
  EXPECT_EQ(U({"first"}), view(op, "catalogs", {{"vm_uuid", "vm-1"}}));
}

TEST_F(Catalog, commit_replaces_only_when_asked)
{
  Catalog_Operator op(-1, -1);
  ASSERT_TRUE(op.commit(make("A", "full", "A", 100), true));
  ASSERT_TRUE(op.commit(make("B", "incremental", "A", 200), true));
  {
    testbed::Log_Capture log;
    EXPECT_FALSE(op.commit(make("A", "full", "A", 300), false));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to commit backup set A to the catalog"));
  }
  // Replacing moves the set to the end of the commit order.
  ASSERT_TRUE(op.commit(make("A", "full", "A", 300), true));
  EXPECT_EQ(U({"A"}), view(op, "catalogs2", {{"vm_uuid", "vm-1"}, {"type", "incremental"}}));
  testbed::Log_Capture log;
  FusionCompute_Backup_Set nameless = make("", "full", "", 1);
  EXPECT_FALSE(op.commit(nameless, true));
  EXPECT_TRUE(log.contains(LM_ERROR, "the backup set has no uuid"));
}

TEST_F(Catalog, bad_queries_fail)
{
  Catalog_Operator op(-1, -1);
  ASSERT_TRUE(op.commit(make("A", "full", "A", 100), true));
  testbed::Log_Capture log;
  json_spirit::Value out;
  EXPECT_FALSE(op.get_view("vmware", "restore2", {{"vm_uuid", "vm-1"}}, out));
  EXPECT_FALSE(op.get_view("fusioncompute", "nope", {{"vm_uuid", "vm-1"}}, out));
  EXPECT_FALSE(op.get_view("fusioncompute", "restore2", {{"resource_uuid", "r"}}, out));
  EXPECT_FALSE(op.get_view("fusioncompute", "restore2", {{"vm_uuid", 5}}, out));
  EXPECT_FALSE(op.get_view("fusioncompute", "catalogs", {{"vm_uuid", "vm-1"}, {"limit", -1}}, out));
  EXPECT_FALSE(op.get_view("fusioncompute", "restore2",
                           {{"vm_uuid", "vm-1"}, {"timepoint", "yesterday"}}, out));
  EXPECT_TRUE(log.contains(LM_ERROR, "\"yesterday\" is not a time point"));
  // Text that looks like SQL is only ever a value.
  ASSERT_TRUE(op.get_view("fusioncompute", "restore2", {{"vm_uuid", "vm-1' OR '1'='1"}}, out));
  EXPECT_TRUE(out.get_array().empty());
}

TEST(Catalog_Timepoint, texts)
{
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t want;  // checked when ok and not 0
  } cases[] = {
      {"0", true, 0},
      {"1700000000", true, 1700000000},
      {"2023-11-14T22:13:20Z", true, 1700000000},
      {"2023-11-14 22:13:20Z", true, 1700000000},
      {"2023-11-14 22:13Z", true, 1699999980},
      {"2023-11-14 22:13:20", true, 0},  // local time: only that it parses
      {"", false, 0},
      {"99999999999", false, 0},
      {"2023-13-01 00:00:00", false, 0},
      {"2023-11-14X22:13:20", false, 0},
      {"2023-11-14 22:13:20+01", false, 0},
      {"-5", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t t = 0;
    EXPECT_EQ(c.ok, catalog::parse_timepoint(c.text, t)) << c.text;
    if (c.ok && c.want != 0) {
      EXPECT_EQ(c.want, t) << c.text;
    }
  }
}

// Writers in child processes commit whole chains while this process reads them: every answer
// is a whole chain, and at the end every commit is there.
TEST_F(Catalog, two_processes_write_and_read_at_once)
{
  constexpr int writers = 2;
  constexpr int per_writer = 40;
  std::vector<pid_t> kids;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RESTful_Catalog_Operator op("backupd", 443, false, "key", -1, 30);
      const std::string vm = "vm-w" + std::to_string(w);
      const std::string chain = vm + "-0";
      for (int i = 0; i < per_writer; ++i) {
        const std::string uuid = vm + "-" + std::to_string(i);
        if (!op.commit(make(uuid, i == 0 ? "full" : "incremental", chain,
                            static_cast<std::uint32_t>(1000 + i), vm),
                       true)) {
          std::fprintf(stderr, "writer %d: %s\n", w, op.error_text().c_str());
          _exit(1);
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }

  Catalog_Operator reader(-1, -1);
  int live = writers;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (live > 0 && std::chrono::steady_clock::now() < deadline) {
    for (int w = 0; w < writers; ++w) {
      const std::string vm = "vm-w" + std::to_string(w);
      bool ok = false;
      const U got = view(reader, "restore2", {{"vm_uuid", vm}}, &ok);
      ASSERT_TRUE(ok) << reader.error_text();
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(vm + "-" + std::to_string(i), got[i]);
      ++reads;
    }
    for (pid_t& pid : kids) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
        --live;
      }
    }
  }
  ASSERT_EQ(0, live) << "writers did not finish in time";
  EXPECT_GT(reads, 0);
  for (int w = 0; w < writers; ++w) {
    const std::string vm = "vm-w" + std::to_string(w);
    EXPECT_EQ(std::size_t(per_writer), view(reader, "restore2", {{"vm_uuid", vm}}).size());
  }
}

} // namespace
