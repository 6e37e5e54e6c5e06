/*
 * Provides the fixture's helpers: one test world shared by the whole suite, a recording channel, a
 * one-answer HTTP server, and readers that check what a backup left. SetUpTestSuite starts the
 * world without Ceph, writes seeded random bytes into the VM's disk and creates the pool
 * directory. It keeps any failure in start_error_, which SetUp turns into a failure of each test.
 * The world, the pool directory and the id counter are static and shared by every test, so each
 * params() call takes a new id. That keeps def ids and catalog names from repeating within a
 * suite, and find_set picks a job's set by its uri.
 */
#include "tests/servant/front_door_fixture.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "platform/catalog/catalog_db.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/job_activity.h"
#include "platform/json/json_parser.h"
#include "tests/servant/servant_test_env.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace front_door_test {

// Index 0 goes to the username, 1 to the config path and 2 to the keyring of secret_row; the tests
// put 3 and 4 in unregistered rows and 5 in a duplicate row. leaks() searches every log line for
// each entry.
const std::vector<std::string> ROW_SECRETS = {
    "cephuser-Fd7q",      "/etc/ceph/front-door-Fd7q.conf", "AQBfrontdoorKeyringFd7q==",
    "hidden-user-Fd7q",   "/srv/hidden-Fd7q.conf",          "dup-user-Fd7q"};

namespace {

// Each block is 2 MiB. The set's volume must report this block size, and the rebuilt image is
// keyed by offset / BLOCK.
const unsigned long long BLOCK = 2ull << 20;

// What the test writes into the disk before any backup (the scenario wrote 4 KiB at 1 MiB):
// data in blocks 0, 2 and 150, one write across no block boundary, random bytes.
struct Write {
  unsigned long long offset;
  std::size_t length;
};
// The first write spans 5 MiB - 1000 to 5 MiB + 2000, which lies inside block 2 (4 MiB to 6 MiB).
// The second spans 300 MiB + 7 to 300 MiB + 70007, inside block 150 (300 MiB to 302 MiB). Neither
// write touches block 0.
const Write WRITES[] = {{(5ull << 20) - 1000, 3000}, {(300ull << 20) + 7, 70000}};
const std::set<unsigned long long> DATA_BLOCKS = {0, 2, 150};

// A given seed always yields the same bytes, so every run writes the same disk. Each byte is the
// low 8 bits of one generator output, and n = 0 gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xff);
  return s;
}

} // namespace

// The state is -1 when the channel has no def id or the progress file does not open. Otherwise it
// is read with acquire ordering, so the servant's last store is seen. The object is always kept
// and 0 returned, so a test can compare the answer with the state the job had left when it was
// sent.
int Recording_Channel::send(const JSON_RPC_Object& obj)
{
  int state = -1;
  fusioncompute::VM_Progress_Info_Handle h;
  if (!def_id_.empty() && h.open(def_id_.c_str(), vm_uuid_.c_str(), false, true, 0750) == 0)
    state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
  sent.push_back(obj);
  state_at_send.push_back(state);
  return 0;
}

Fixed_Answer_Server::Fixed_Answer_Server(std::string body) : body_(std::move(body)) {}

// stop_ is set before the join, and serve_i checks it at least every 100 ms while idle. The
// listening socket is closed only after the thread has ended, so the thread never polls a closed
// descriptor.
Fixed_Answer_Server::~Fixed_Answer_Server()
{
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
}

// Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
// back. On any failure start returns false and starts no thread; a descriptor that was opened is
// still closed by the destructor. Call it at most once.
bool Fixed_Answer_Server::start()
{
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve_i(); });
  return true;
}

void Fixed_Answer_Server::serve_i()
{
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or poll error just loops again, so stop_ is looked at even when no client ever
    // connects.
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Reads the request head (these requests have no body), then answers and closes.
    std::string head;
    char buf[4096];
    // Reading stops at the blank line that ends the head. Each wait may take up to 10 s; a silent
    // or closed peer ends the loop, but it is still answered and counted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0)
        break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Each accepted connection counts as one request, whatever it sent.
    ++requests_;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    ssize_t sent = 0;
    // The loop resends after short writes. MSG_NOSIGNAL makes a peer that has already closed
    // produce an error instead of a SIGPIPE that would end the test process.
    while (sent < static_cast<ssize_t>(answer.size())) {
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += n;
    }
    ::close(fd);
  }
}

// These statics live for the whole suite: one world, one pool directory and one id counter for all
// tests.
std::unique_ptr<testbed::World> Front_Door_Test::world_;
std::string Front_Door_Test::start_error_;
std::string Front_Door_Test::pool_dir_;
int Front_Door_Test::next_id_ = 0;

// gtest cannot fail a test from here, so each failure is written to start_error_. Only the last
// failing write's message survives.
void Front_Door_Test::SetUpTestSuite()
{
  // The VM has only an NFS disk: no Ceph cluster is needed.
  testbed::World_Options o;
  o.ceph = false;
  world_ = std::make_unique<testbed::World>(o);
  if (!world_->start()) {
    start_error_ = world_->error();
    return;
  }
  // The seeds 11 and 12 make the two writes' bytes the same in every run.
  unsigned seed = 11;
  for (const Write& w : WRITES)
    if (!world_->write_disk(VOLUME, w.offset, random_bytes(w.length, seed++)))
      start_error_ = "cannot write the disk";
  // params() puts each host's images under this directory, at pool_dir_/<host id>.
  pool_dir_ = servant_test::scratch() + "/pool";
  std::filesystem::create_directories(pool_dir_);
}

void Front_Door_Test::TearDownTestSuite()
{
  world_.reset();
}

void Front_Door_Test::SetUp()
{
  ASSERT_TRUE(start_error_.empty()) << start_error_;
  // Serving an empty list drops any rows an earlier test left in the fake.
  serve_rows({});
}

fusioncompute::VM_Backup_Param Front_Door_Test::params(bool tls_backupd)
{
  fusioncompute::VM_Backup_Param p;
  // The first call of a suite gives fd-def-1, fd-act-1 and catalog name job-fd-1, and the second
  // gives the ...-2 names.
  const int n = ++next_id_;
  p.def_id_ = "fd-def-" + std::to_string(n);
  p.activity_id_ = "fd-act-" + std::to_string(n);
  p.host_id_ = world().host_id();
  p.resource_uuid_ = "res-fd";
  p.target_device_id_ = "dev-1";
  p.access_key_ = world().access_key();
  p.backupd_host_ = "127.0.0.1";
  // The port is chosen to match backupd_ssl_: the HTTPS port when tls_backupd is set, otherwise
  // the HTTP port.
  p.backupd_port_ = tls_backupd ? world().backupd().https_port() : world().backupd().http_port();
  p.backupd_ssl_ = tls_backupd;
  p.max_seconds_retry_ = 1;
  p.owner_host_ = "127.0.0.1";
  p.trans_mode_ = "lanssl";
  // With a 1 s slot time and 2 retries, a case that fails against the backup server spends little
  // time retrying.
  p.retry_.slot_time = 1;
  p.retry_.max_retries = 2;
  p.retry_.max_waiting_timeout = 60;
  p.sock_timeout_.recv_timeout = 30;
  p.vrm_info_.host = "127.0.0.1";
  p.vrm_info_.port = world().vrm().https_port();
  p.vrm_info_.ssl = true;
  p.vrm_info_.username = "admin";
  // Only the stored form of the VRM password is sent. RealServantBacksUpTheVM checks that the
  // plain text never shows in the job's log.
  p.vrm_info_.password = testbed::stored_vrm_password("Admin@123");
  p.vrm_info_.transport_host = "127.0.0.1";
  p.io_opts_.compression_method = COMPR_ZSTD;
  p.io_opts_.compression_level = 1;
  p.backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
  // find_set expects the images under this URL followed by the def id, and matches the set's uri
  // on host id and def id.
  p.pool_url_ = pool_dir_ + "/" + world().host_id();
  p.vm_uri_ = VM_URI;
  p.vm_name_ = VM_NAME;
  p.catalog_.name = "job-fd-" + std::to_string(n);
  p.catalog_.host_uuid = world().host_id();
  p.catalog_.agent = "agent-1";
  p.catalog_.instance_version = "8.0";
  p.catalog_.pool_uuid = "pool-fd";
  p.skip_indep_disk_ = true;
  p.parallelism_.disks_per_vm = 2;
  p.parallelism_.workers_per_disk = 2;
  return p;
}

json_spirit::Value Front_Door_Test::to_json(const fusioncompute::VM_Backup_Param& p)
{
  json_spirit::Object o;
  // operator>> writes every field of the params into the object. The tests edit this JSON to build
  // requests that must be refused.
  p >> o;
  return o;
}

JSON_RPC_Object_var Front_Door_Test::request(const json_spirit::Value& params, int id)
{
  // The default id is 7. The refusal cases pass 41 and check that the answer carries it back.
  return make_json_rpc_object(JSON_RPC_Object::request(id, METHOD, params));
}

void Front_Door_Test::make_job_files(const std::string& def_id)
{
  Job_Activity_Map act;
  // A failed ASSERT inside this void helper ends only the helper, not the test that called it. The
  // activity is created and marked running before the progress file is made.
  ASSERT_EQ(act.open(def_id, JOB_DEFINITION_BACKUP, true), 0);
  act->state.store(JOB_STATE_RUNNING);
  fusioncompute::VM_Progress_Info_Handle h;
  ASSERT_EQ(h.open(def_id.c_str(), VM_UUID, true, true, 0750), 0);
  // reset() puts the progress record into its starting state; the refusal cases expect
  // STATE_PENDING after a refused request.
  h->reset();
}

fusioncompute::VM_Progress_Info Front_Door_Test::progress(const std::string& def_id)
{
  // The copy stays zero-initialized when the file does not open; the failed EXPECT is still
  // recorded.
  fusioncompute::VM_Progress_Info out{};
  fusioncompute::VM_Progress_Info_Handle h;
  EXPECT_EQ(h.open(def_id.c_str(), VM_UUID, false, true, 0750), 0);
  if (h)
    out = *h.get();
  return out;
}

void Front_Door_Test::serve_rows(json_spirit::Array rows)
{
  // Only object rows that lack host_uuid get it. A row that already names another host keeps that
  // host, and non-objects such as 42 or "junk" pass unchanged, so the fake can be fed rows that
  // must not load.
  for (json_spirit::Value& r : rows)
    if (r.type() == json_spirit::obj_type && r.get_obj().count("host_uuid") == 0)
      r.get_obj()["host_uuid"] = world().host_id();
  ASSERT_TRUE(world().backupd().write_rows(rows));
}

json_spirit::Object Front_Door_Test::secret_row(const std::string& urn, const std::string& name)
{
  json_spirit::Object attrs;
  attrs["keyring"] = ROW_SECRETS[2];
  json_spirit::Object row;
  row["is_registered"] = true;
  row["name"] = name;
  row["username"] = ROW_SECRETS[0];
  row["urn"] = urn;
  row["site_urn"] = "urn:sites:W0RLD001";
  row["type"] = "FusionOneStorage";
  row["config_file_path"] = ROW_SECRETS[1];
  row["extended_attrs"] = attrs;
  return row;
}

// The catalog is searched only through the sets of VM_UUID. out is left untouched and false
// returned when none matches.
bool Front_Door_Test::find_set(const std::string& def_id, FusionCompute_Backup_Set& out)
{
  catalog::Catalog_DB db;
  EXPECT_TRUE(db.open(catalog::Catalog_DB::default_path(), 30)) << db.error();
  std::vector<catalog::Set_Row> rows;
  EXPECT_TRUE(db.sets_of_vm("fusioncompute", VM_UUID, "", rows)) << db.error();
  for (const catalog::Set_Row& r : rows) {
    json_spirit::Value v;
    FusionCompute_Backup_Set set;
    // A row counts only if its record parses as a JSON object, loads as a set, and has uri <host
    // id>/<def id>. For example, host h and def fd-def-3 give "h/fd-def-3". The first such row
    // wins.
    if (json_spirit::read(r.record, v) && v.type() == json_spirit::obj_type &&
        fusioncompute::load_backup_set(v.get_obj(), set) &&
        set.uri == world().host_id() + "/" + def_id) {
      out = std::move(set);
      return true;
    }
  }
  return false;
}

void Front_Door_Test::expect_set_matches_disk(const FusionCompute_Backup_Set& set)
{
  ASSERT_EQ(set.volumes.size(), 1u);
  const FusionCompute_Backup_Set::Volume& vol = set.volumes[0];
  EXPECT_EQ(vol.block_size, BLOCK);
  std::map<unsigned long long, std::string> got;
  // Each piece must belong to the volume and is read from the pool at <set uri>/<piece path>.
  for (const Backup_Piece& piece : set.pieces) {
    EXPECT_EQ(piece.object, vol.uuid);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool_dir_, Client_IO_Base::Options())) << io.error_text();
    ASSERT_TRUE(io.open(set.uri + "/" + piece.path, Client_IO::OPEN_READ, 0, 0))
        << piece.path << ": " << io.error_text();
    const bool ok = Image_Block_Reader::read_blocks_align(
        io,
        [&](const char* buf, std::uint64_t len, std::int64_t off) {
          // For a chunk at offset 300 MiB + 7, block = 150 and at = 7.
          const unsigned long long block = static_cast<unsigned long long>(off) / BLOCK;
          const unsigned long long at = static_cast<unsigned long long>(off) - block * BLOCK;
          // Returning false makes the read fail for a chunk that crosses a block end, instead of
          // spilling it into the next block.
          if (at + len > BLOCK)
            return false;
          std::string& b = got[block];
          // A block is zero-filled on first touch, so bytes no chunk covers compare as zeros
          // against the disk.
          if (b.empty())
            b.assign(BLOCK, '\0');
          b.replace(at, len, buf, len);
          return true;
        },
        BLOCK);
    EXPECT_TRUE(ok) << piece.path << ": " << io.error_text();
    io.close();
  }
  std::set<unsigned long long> blocks;
  for (const auto& b : got)
    blocks.insert(b.first);
  // Exactly blocks 0, 2 and 150 must appear, not just a subset of them.
  EXPECT_EQ(blocks, DATA_BLOCKS);
  for (const auto& b : got) {
    std::string disk;
    ASSERT_TRUE(world().read_disk(VOLUME, b.first * BLOCK, BLOCK, disk));
    // A disk block that is all zeros would mean the comparison proves nothing about the data.
    EXPECT_NE(disk.find_first_not_of('\0'), std::string::npos) << "block " << b.first;
    EXPECT_TRUE(disk == b.second) << "block " << b.first << " differs from the disk";
  }
  // Three blocks of 2 MiB give an expected size of 6291456 bytes.
  EXPECT_EQ(static_cast<unsigned long long>(set.size), DATA_BLOCKS.size() * BLOCK);
}

} // namespace front_door_test
