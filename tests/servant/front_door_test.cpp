// The backup servant's front door: the request handler in-process against the test world (every
// refusal of a request, the storage rows the job gets, a job that throws or leaves its progress
// running), and a real starter process that backs up a VM of the world through the servant's
// svc.conf, answering what the in-process run answers. No credential of the storage rows, and
// not the access key, may appear in any log.
#include "tests/servant/front_door_fixture.h"

#include "backup/fusioncompute/agent/servant/fusioncompute_backup_servant_handler.h"
#include "backup/fusioncompute/agent/servant/servant_storages.h"
#include "platform/json/json_dump.h"
#include "platform/runtime/path_conf.h"
#include "platform/servant/servant_task_scheduler.h"
#include "tests/servant/servant_test_env.h"
#include "testbed/fixtures/log_capture.h"

#include <ace/ACE.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace front_door_test {
namespace {

using fusioncompute::FusionCompute_Backup_Servant_Handler;
using fusioncompute::Storage_Base_Map;
using fusioncompute::VM_Backup_Param;

// ACE debugging on while it lives, so that the debug lines about storages are written too.
class Debug_On {
public:
  // The previous debug flag is saved and set back on destruction, so the tests that follow see the
  // flag as it was.
  Debug_On() : was_(ACE::debug()) { ACE::debug(true); }
  ~Debug_On() { ACE::debug(was_); }

private:
  bool was_;
};

// Lines that show a credential of the rows or the access key.
template <class Lines>
std::vector<std::string> leaks(const Lines& lines, const std::string& access_key)
{
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A line counts if it contains the access key or any entry of ROW_SECRETS. Every such line is
    // returned, not just the first.
    bool leak = l.text.find(access_key) != std::string::npos;
    for (const std::string& s : ROW_SECRETS)
      leak = leak || l.text.find(s) != std::string::npos;
    if (leak)
      out.push_back(l.text);
  }
  return out;
}

// Returns -1 when the value is not an object, the key is absent, or the member is not an integer.
long long member(const json_spirit::Value& v, const char* key)
{
  if (v.type() != json_spirit::obj_type)
    return -1;
  const json_spirit::Value* m = json_spirit::object_get_value(v.get_obj(), key);
  return m == nullptr || m->type() != json_spirit::int_type ? -1 : m->get_int64();
}

// A port on which nothing listens.
std::uint16_t closed_port()
{
  // Binding port 0 makes the kernel pick a free port. Closing the socket without listening leaves
  // that port with no listener, so a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A VM job that runs nothing: it keeps the storage map it was given and does what the test asks.
struct Probe {
  // ANSWER answers code 0, THROW throws from run, and LEAVE_RUNNING marks the progress running and
  // returns false.
  enum Mode { ANSWER, THROW, LEAVE_RUNNING };
  // These members are static because the handler builds the job itself, so the test can set the
  // mode beforehand and read runs and seen afterwards. They persist across tests.
  static Mode mode;
  static Storage_Base_Map seen;
  static int runs;
};
Probe::Mode Probe::mode = Probe::ANSWER;
Storage_Base_Map Probe::seen;
int Probe::runs = 0;

class Probe_Job : public fusioncompute::VM_Base {
public:
  explicit Probe_Job(VM_Backup_Param&& p)
    : VM_Base(p.backupd_host_, p.backupd_port_, p.backupd_ssl_, p.access_key_), param_(std::move(p))
  {
  }

  bool run(json_spirit::Value& result)
  {
    ++Probe::runs;
    // The storage map the handler built from the rows is copied out, so the test can see what the
    // job was given.
    Probe::seen = stor_map_;
    if (Probe::mode == Probe::THROW)
      throw std::runtime_error("probe gave up");
    if (Probe::mode == Probe::LEAVE_RUNNING) {
      // LEAVE_RUNNING opens an existing progress file and stores RUNNING with release ordering,
      // which lets the test check what the handler does with a job that returns false and leaves
      // its progress open.
      if (progress_.open(param_.def_id_.c_str(), VM_UUID, false, true, 0750) != 0)
        return false;
      __atomic_store_n(&progress_->state, VM_Job_Progress::STATE_RUNNING, __ATOMIC_RELEASE);
      return false;
    }
    json_spirit::Object o;
    o["code"] = 0;
    result = o;
    return true;
  }

private:
  VM_Backup_Param param_;
};

using Probe_Handler = fusioncompute::Servant_Handler<Probe_Job, VM_Backup_Param, &Probe_Job::run>;

json_spirit::Object plain_row(const std::string& urn, const std::string& name, bool registered,
                              const std::string& user, const std::string& conf)
{
  json_spirit::Object row;
  // When registered is false, is_registered is left out entirely rather than set to false.
  if (registered)
    row["is_registered"] = true;
  row["name"] = name;
  row["username"] = user;
  row["urn"] = urn;
  row["site_urn"] = "urn:sites:W0RLD001";
  row["type"] = "FusionOneStorage";
  row["config_file_path"] = conf;
  row["extended_attrs"] = json_spirit::Object();
  return row;
}

// Every refusal of a request (the requester gone, no request, params, storage rows), and
// requests whose job runs although their rows give it nothing.
TEST_F(Front_Door_Test, RefusalsAndRowsThatRunTheJob)
{
  // The requester gone, or a message that is no request: nothing is sent.
  {
    testbed::Log_Capture log;
    FusionCompute_Backup_Servant_Handler handler;
    ASSERT_TRUE(world().vrm().clear_log());
    // The counts taken before the requests let the test check that neither refusal reaches the
    // backup server or the VRM.
    const std::size_t backupd_before = world().backupd().requests().size();
    JSON_RPC_Channel_ptr gone = std::make_shared<Recording_Channel>("", "");
    EXPECT_EQ(handler.handle_object(gone, request(to_json(params(true)))), -1);
    EXPECT_TRUE(log.contains(LM_ERROR, "Abort handling JSON-RPC request, requester has gone."));

    auto ch = std::make_shared<Recording_Channel>("", "");
    JSON_RPC_Object notify;
    notify.type = JSON_RPC_Object::TYPE_NOTIFY;
    notify.method = METHOD;
    notify.params = to_json(params(true));
    // A notification and an empty object are both refused with the same log line, which the count
    // of 2 below checks.
    EXPECT_EQ(handler.handle_object(ch, make_json_rpc_object(std::move(notify))), -1);
    EXPECT_EQ(handler.handle_object(ch, JSON_RPC_Object_var()), -1);
    EXPECT_TRUE(ch->sent.empty());
    EXPECT_EQ(log.count("obj is not JSON-RPC request!"), 2u);
    EXPECT_TRUE(world().vrm().requests().empty());
    EXPECT_EQ(world().backupd().requests().size(), backupd_before);
  }

  // These two servers answer every request with the same body: an empty storage list, or HTML that
  // is not JSON.
  Fixed_Answer_Server no_rows(R"({"storages": []})");
  Fixed_Answer_Server not_json("<html>rows</html>");
  ASSERT_TRUE(no_rows.start());
  ASSERT_TRUE(not_json.start());
  // Both rows are dropped before the job runs: the first is not registered and the second is not
  // an object, so the job gets no storage.
  const json_spirit::Array unregistered = {
      plain_row("urn:sites:W0RLD001:datastores:ds-f1", "off", false, ROW_SECRETS[3], ROW_SECRETS[4]),
      json_spirit::Value("not a row")};
  // Both rows share one URN; the job still runs, and StorageRowsTheJobGets checks which of the two
  // is kept.
  const json_spirit::Array duplicated = {secret_row("urn:sites:W0RLD001:datastores:ds-f1", "first"),
                                         secret_row("urn:sites:W0RLD001:datastores:ds-f1", "second")};

  // Every error answer carries a text.
  static constexpr const char* kParamsDoNotLoad = "Invalid params: the VM parameters do not load.";
  static constexpr const char* kNoStorages = "Internal error: the storages could not be retrieved.";
  // errnum 0 means the case expects a normal response, after which the job runs and a set is
  // committed. Any other value is the expected JSON-RPC error, and errmsg its exact text.
  struct Case {
    const char* name;
    std::function<void(json_spirit::Value&)> change;  // of the params
    json_spirit::Array rows;
    int errnum;           // 0: a response
    const char* errmsg;   // of an error response
  };
  // Builds a change that sets one member of the params object to the given value.
  auto set = [](const char* key, json_spirit::Value v) {
    return [key, v](json_spirit::Value& p) { p.get_obj()[key] = v; };
  };
  // Three cases break the params, four break the fetching of storages, and three give rows that
  // leave the job no storage yet still run it.
  const std::vector<Case> cases = {
      {"params not an object", [](json_spirit::Value& p) { p = json_spirit::Array{p}; }, {},
       JSON_RPC_E_INVALID_PARAMS, "Invalid params: params type must be object."},
      {"params that fail to load", [](json_spirit::Value& p) { p.get_obj().erase("vm_uri"); }, {},
       JSON_RPC_E_INVALID_PARAMS, kParamsDoNotLoad},
      {"params of a wrong type", set("backupd_port", json_spirit::Value("https")), {},
       JSON_RPC_E_INVALID_PARAMS, kParamsDoNotLoad},
      {"wrong access key", set("access_key", json_spirit::Value("not-the-key")), {},
       JSON_RPC_E_INTERNAL_ERROR, kNoStorages},
      {"backup server gone", set("backupd_port", json_spirit::Value(closed_port())), {},
       JSON_RPC_E_INTERNAL_ERROR, kNoStorages},
      {"answer without rows",
       [&](json_spirit::Value& p) {
         p.get_obj()["backupd_port"] = no_rows.port();
         p.get_obj()["backupd_ssl"] = false;
       },
       {}, JSON_RPC_E_INTERNAL_ERROR, kNoStorages},
      {"answer that is no JSON",
       [&](json_spirit::Value& p) {
         p.get_obj()["backupd_port"] = not_json.port();
         p.get_obj()["backupd_ssl"] = false;
       },
       {}, JSON_RPC_E_INTERNAL_ERROR, kNoStorages},
      {"no rows for the host", [](json_spirit::Value&) {}, {}, 0, nullptr},
      {"only unregistered rows", [](json_spirit::Value&) {}, unregistered, 0, nullptr},
      {"duplicated rows", [](json_spirit::Value&) {}, duplicated, 0, nullptr},
  };

  // Counts the requests the backup server answered with 401, out of all it has logged.
  const auto refused = [] {
    int n = 0;
    for (const json_spirit::Value& r : world().backupd().requests())
      n += r.get_obj().at("status") == json_spirit::Value(401);
    return n;
  };
  const int refused_before = refused();
  // Debugging stays on for every case, so the debug lines about storages are searched for
  // credentials too.
  const Debug_On debug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::Log_Capture log;
    // Each case serves its own rows, takes fresh params with a new def id, and makes its own job
    // files before the JSON is changed.
    serve_rows(c.rows);
    const VM_Backup_Param p = params(true);
    make_job_files(p.def_id_);
    json_spirit::Value json = to_json(p);
    c.change(json);
    ASSERT_TRUE(world().vrm().clear_log());
    auto ch = std::make_shared<Recording_Channel>(p.def_id_, VM_UUID);
    FusionCompute_Backup_Servant_Handler handler;
    EXPECT_EQ(handler.handle_object(ch, request(json, 41)), 0);

    ASSERT_EQ(ch->sent.size(), 1u);
    const JSON_RPC_Object& answer = ch->sent[0];
    // The answer must carry the request's id, 41, in error answers as well as in responses.
    EXPECT_EQ(answer.id, json_spirit::Value(41));
    const std::size_t vrm_calls = world().vrm().requests().size();
    if (c.errnum != 0) {
      EXPECT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR);
      EXPECT_EQ(answer.errnum, c.errnum);
      EXPECT_EQ(answer.errmsg, c.errmsg);
      EXPECT_TRUE(answer.data.is_null());
      // A refusal must come before the job does anything: no VRM call, and the progress left
      // pending as make_job_files reset it.
      EXPECT_EQ(vrm_calls, 0u) << "the job must not run";
      EXPECT_EQ(progress(p.def_id_).state, VM_Job_Progress::STATE_PENDING);
    } else {
      EXPECT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE);
      EXPECT_EQ(member(answer.result, "code"), 0) << log.lines().size();
      EXPECT_GT(vrm_calls, 0u);
      // The progress must be closed as completed before the answer is sent; state_at_send records
      // the state at the moment of sending.
      EXPECT_EQ(ch->state_at_send[0], VM_Job_Progress::STATE_COMPLETED)
          << "the answer went out before the progress record was closed";
      FusionCompute_Backup_Set set;
      ASSERT_TRUE(find_set(p.def_id_, set));
      expect_set_matches_disk(set);
    }
    // errmsg is compared by pointer, which works because the cases use this same constant.
    if (c.errmsg == kParamsDoNotLoad) {
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load VM params."));
    }
    if (c.errnum == JSON_RPC_E_INTERNAL_ERROR) {
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to retrieve the storages for VM vm-nfs-only(" +
                                             std::string(VM_URI) + ")"));
    }
    // Every line of the case is searched, including error and debug lines, for the access key and
    // the row credentials.
    for (const std::string& l : leaks(log.lines(), world().access_key()))
      ADD_FAILURE() << "a credential in the log: " << l;
  }
  // Each fixed server must have received exactly one request over all the cases.
  EXPECT_EQ(no_rows.requests(), 1);
  EXPECT_EQ(not_json.requests(), 1);
  // The refused key reached the backup server once and was answered 401.
  EXPECT_EQ(refused() - refused_before, 1);
}

// What the job gets from the rows: registered rows that load and are safe, first row per URN.
TEST_F(Front_Door_Test, StorageRowsTheJobGets)
{
  const std::string urn = "urn:sites:W0RLD001:datastores:";
  json_spirit::Object no_urn = secret_row(urn + "x", "no-urn");
  // A row without urn, and one whose extended_attrs is a string, fail to load. A string "true" for
  // is_registered is not taken as registered.
  no_urn.erase("urn");
  json_spirit::Object other_host = secret_row(urn + "other", "other-host");
  other_host["host_uuid"] = "someone-else";
  json_spirit::Object bad_attrs = secret_row(urn + "attrs", "attrs");
  bad_attrs["extended_attrs"] = "not an object";
  json_spirit::Object string_flag = secret_row(urn + "flag", "flag");
  string_flag["is_registered"] = "true";
  // The fake receives 18 rows and drops the other host's row, leaving the 17 the log reports. The
  // kept rows are the first "dup" row and "ok". The eight rows from "semicolon" to "empty-conf"
  // are dropped for their username or config path, the two above fail to load, and the rest are
  // skipped.
  serve_rows({
      json_spirit::Value(42),
      json_spirit::Value("junk"),
      plain_row(urn + "off", "off", false, ROW_SECRETS[3], ROW_SECRETS[4]),
      no_urn,
      other_host,
      bad_attrs,
      string_flag,
      secret_row(urn + "dup", "first"),
      plain_row(urn + "dup", "second", true, ROW_SECRETS[5], "/etc/ceph/second.conf"),
      plain_row(urn + "semicolon", "s", true, "admin;reboot", "/etc/ceph/ceph.conf"),
      plain_row(urn + "dash", "d", true, "-x", "/etc/ceph/ceph.conf"),
      plain_row(urn + "space", "sp", true, "ad min", "/etc/ceph/ceph.conf"),
      plain_row(urn + "empty-user", "e", true, "", "/etc/ceph/ceph.conf"),
      plain_row(urn + "relative", "r", true, "admin", "etc/ceph/ceph.conf"),
      plain_row(urn + "climb", "c", true, "admin", "/etc/ceph/../../root/ceph.conf"),
      plain_row(urn + "newline", "n", true, "admin", "/etc/ceph/ceph.conf\nx"),
      plain_row(urn + "empty-conf", "ec", true, "admin", ""),
      plain_row(urn + "ok", "ok", true, "client.admin_1-x", "/etc/ceph/ceph.conf"),
  });

  const Debug_On debug;
  testbed::Log_Capture log;
  // The statics persist from earlier tests, so the mode and run count are reset before the
  // request.
  Probe::mode = Probe::ANSWER;
  Probe::runs = 0;
  const VM_Backup_Param p = params(true);
  // With an empty def id the channel records -1 for the state, which this test does not check.
  auto ch = std::make_shared<Recording_Channel>("", "");
  Probe_Handler handler;
  EXPECT_EQ(handler.handle_object(ch, request(to_json(p))), 0);
  ASSERT_EQ(ch->sent.size(), 1u);
  EXPECT_EQ(ch->sent[0].type, JSON_RPC_Object::TYPE_RESPONSE);
  EXPECT_EQ(Probe::runs, 1);

  std::vector<std::string> keys;
  for (const auto& s : Probe::seen)
    keys.push_back(s.first);
  // The keys are compared in the order the map yields them, and there must be exactly these two.
  EXPECT_EQ(keys, (std::vector<std::string>{urn + "dup", urn + "ok"}));
  if (Probe::seen.count(urn + "dup") != 0) {
    const fusioncompute::FusionCompute_Storage_Base& dup = Probe::seen.at(urn + "dup");
    // For a repeated URN the first row is the one kept, so its name is "first" and its credentials
    // come from ROW_SECRETS.
    EXPECT_EQ(dup.name, "first");
    EXPECT_EQ(dup.username, ROW_SECRETS[0]);
    EXPECT_EQ(dup.config_file_path, ROW_SECRETS[1]);
    EXPECT_EQ(dup.host_uuid, world().host_id());
  }
  // The fake leaves out the other host's row. Rows that do not load: no urn, attributes not
  // an object; rows dropped as unsafe: 8.
  EXPECT_EQ(log.count("Failed to load storage for VM vm-nfs-only"), 2u);
  // The eight dropped rows are the ones from "semicolon" through "empty-conf".
  EXPECT_EQ(log.count("Dropped storage urn:sites:W0RLD001:datastores:"), 8u);
  EXPECT_TRUE(log.contains(LM_INFO, "The storages for VM vm-nfs-only(" + std::string(VM_URI) +
                                        ") are: 17 rows, 2 taken: " + urn + "dup, " + urn + "ok"));
  for (const std::string& l : leaks(log.lines(), world().access_key()))
    ADD_FAILURE() << "a credential in the log: " << l;
  // The username "admin;reboot" must not show in any line, including the line about its dropped
  // row.
  for (const auto& l : log.lines())
    EXPECT_EQ(l.text.find("reboot"), std::string::npos) << l.text;
}

TEST_F(Front_Door_Test, AnswerAfterAJobThatThrowsOrLeavesItsProgressRunning)
{
  testbed::Log_Capture log;
  Probe_Handler handler;

  // The first request is made without job files; a job that throws still gets a response with code
  // 1, not a JSON-RPC error.
  Probe::mode = Probe::THROW;
  const VM_Backup_Param p1 = params(true);
  auto ch1 = std::make_shared<Recording_Channel>("", "");
  EXPECT_EQ(handler.handle_object(ch1, request(to_json(p1))), 0);
  ASSERT_EQ(ch1->sent.size(), 1u);
  EXPECT_EQ(ch1->sent[0].type, JSON_RPC_Object::TYPE_RESPONSE);
  EXPECT_EQ(member(ch1->sent[0].result, "code"), 1);
  EXPECT_TRUE(log.contains(LM_ERROR, "probe gave up"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute job for VM"));

  Probe::mode = Probe::LEAVE_RUNNING;
  const VM_Backup_Param p2 = params(true);
  make_job_files(p2.def_id_);
  // The channel reads this def id's progress at the moment of sending, so the state the handler
  // left behind can be checked.
  auto ch2 = std::make_shared<Recording_Channel>(p2.def_id_, VM_UUID);
  EXPECT_EQ(handler.handle_object(ch2, request(to_json(p2))), 0);
  ASSERT_EQ(ch2->sent.size(), 1u);
  EXPECT_EQ(ch2->sent[0].type, JSON_RPC_Object::TYPE_RESPONSE);
  // The handler must turn the progress the job left RUNNING into FAILED before answering, and give
  // it an end time.
  EXPECT_EQ(ch2->state_at_send[0], VM_Job_Progress::STATE_FAILED);
  EXPECT_GT(progress(p2.def_id_).end_time, 0);
  // The mode is static and outlives this test, so it is set back to ANSWER.
  Probe::mode = Probe::ANSWER;
}

// Lines of a servant's log that contain the text.
std::size_t count(const servant_test::Kept_Log& log, const std::string& text)
{
  std::size_t n = 0;
  // Each line counts once, however often the text appears in it.
  for (const servant_test::Kept_Log::Line& l : log.lines())
    n += l.text.find(text) != std::string::npos;
  return n;
}

// A real starter process, started the way a backup job starts its servants, backs up the VM:
// same answer as the handler in this process, the set in the catalog with the disk's bytes, the
// progress record completed, and its log lines in the job's log.
TEST_F(Front_Door_Test, RealServantBacksUpTheVM)
{
  // Credentials in the rows: one registered row for the FusionOne datastore, one unregistered.
  serve_rows({secret_row("urn:sites:W0RLD001:datastores:ds-f1", "fusionone-1"),
              plain_row("urn:sites:W0RLD001:datastores:ds-nfs", "off", false, ROW_SECRETS[3],
                        ROW_SECRETS[4])});
  // The servant's svc.conf where a job's servants look for it.
  const Path_Conf conf("/etc/opt/varnel/orbane3/$COMPONENT/servant", "fusioncompute", true,
                       "svc.conf", 0750);
  // Copying with overwrite_existing replaces a svc.conf left by an earlier run.
  ASSERT_TRUE(conf.valid());
  std::filesystem::copy_file(servant_test::binary_dir() + "/host/servant/svc.conf", conf.str(),
                             std::filesystem::copy_options::overwrite_existing);

  // In this process, the backup server over HTTPS.
  json_spirit::Value in_process;
  {
    const Debug_On debug;
    testbed::Log_Capture log;
    const VM_Backup_Param p = params(true);
    make_job_files(p.def_id_);
    auto ch = std::make_shared<Recording_Channel>(p.def_id_, VM_UUID);
    FusionCompute_Backup_Servant_Handler handler;
    // This in-process run gives the answer the servant process must later match.
    ASSERT_EQ(handler.handle_object(ch, request(to_json(p))), 0);
    ASSERT_EQ(ch->sent.size(), 1u);
    ASSERT_EQ(ch->sent[0].type, JSON_RPC_Object::TYPE_RESPONSE);
    EXPECT_EQ(ch->state_at_send[0], VM_Job_Progress::STATE_COMPLETED);
    in_process = ch->sent[0].result;
    // Over HTTPS there must be no warning about sending the access key over plain HTTP.
    EXPECT_EQ(log.count("over plain HTTP"), 0u);
    for (const std::string& l : leaks(log.lines(), world().access_key()))
      ADD_FAILURE() << "a credential in the log: " << l;
  }
  // The comparison below is only meaningful against a successful answer, so code 0 is required
  // first.
  ASSERT_EQ(member(in_process, "code"), 0);

  // In a servant process, the backup server over plain HTTP, ACE debugging on.
  const VM_Backup_Param p = params(false);
  make_job_files(p.def_id_);
  const auto job_log = std::make_shared<servant_test::Kept_Log>();
  std::mutex lock;  // guards answer and state_at_answer
  JSON_RPC_Object answer;
  int state_at_answer = -1;
  {
    // The scheduler starts the servant under the backup method name, the way a backup job starts
    // its servants.
    Servant_Task_Scheduler scheduler(METHOD, 16);
    ASSERT_TRUE(scheduler.register_stop_callback([] { return false; }));
    ASSERT_TRUE(scheduler.enqueue_task(to_json(p).get_obj(), p.owner_host_, 0,
                                       std::string("backup_vm_") + VM_NAME, nullptr));
    const auto startup = [&](Servant& s, const json_spirit::Object&) {
      if (s.reset("starter", conf.str(), nullptr, nullptr, VM_NAME) != 0)
        return false;
      s.set_log_msg_callback(job_log);
      // ACE_DEBUG in the servant's environment turns its debug lines on, so the storage summary
      // reaches the job's log.
      return s.get_process_options().setenv("ACE_DEBUG", "%s", "1") == 0;
    };
    // The callback runs on a scheduler thread, hence the lock. It records the progress state at
    // the moment the answer arrives.
    const auto result = [&](JSON_RPC_Object_var r) {
      std::lock_guard<std::mutex> guard(lock);
      answer = *r;
      state_at_answer = progress(p.def_id_).state;
      return 0;
    };
    ASSERT_TRUE(scheduler.activate(1, startup, result));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (scheduler.is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(scheduler.is_running()) << "hang: the servant did not end within 5 minutes";
    scheduler.wait();
  }

  std::string job_text;
  for (const servant_test::Kept_Log::Line& l : job_log->lines())
    job_text += l.text;
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg << "\n" << job_text;
  // The answer from the servant process must equal the in-process result member for member, even
  // though this run used plain HTTP and another def id.
  EXPECT_TRUE(answer.result == in_process)
      << json_spirit::write(answer.result) << " vs " << json_spirit::write(in_process);
  EXPECT_EQ(state_at_answer, VM_Job_Progress::STATE_COMPLETED);

  FusionCompute_Backup_Set set;
  ASSERT_TRUE(find_set(p.def_id_, set)) << job_text;
  EXPECT_EQ(set.vm_uuid, VM_UUID);
  EXPECT_EQ(set.type, "full");
  // The size in the catalog must equal the set_size the answer reported.
  EXPECT_EQ(set.size, member(answer.result, "set_size"));
  expect_set_matches_disk(set);

  const fusioncompute::VM_Progress_Info pr = progress(p.def_id_);
  EXPECT_EQ(pr.state, VM_Job_Progress::STATE_COMPLETED);
  // A completed job must have processed everything it counted, and its total must equal the set's
  // size.
  EXPECT_EQ(pr.processed_size, pr.total_size);
  EXPECT_EQ(pr.total_size, static_cast<std::uint64_t>(set.size));

  // Its log reached the job's log: the outcome, the storages (debugging on), one warning about
  // the access key over plain HTTP, and no credential.
  EXPECT_EQ(count(*job_log, "Succeeded to back up VM vm-nfs-only(" + std::string(VM_UUID) + ")"), 1u)
      << job_text;
  EXPECT_EQ(count(*job_log, "The storages for VM vm-nfs-only(" + std::string(VM_URI) +
                           ") are: 2 rows, 1 taken: urn:sites:W0RLD001:datastores:ds-f1"),
            1u)
      << job_text;
  // Over plain HTTP exactly one warning about the access key is expected.
  EXPECT_EQ(count(*job_log, "over plain HTTP"), 1u) << job_text;
  for (const std::string& l : leaks(job_log->lines(), world().access_key()))
    ADD_FAILURE() << "a credential in the job's log: " << l;
  // The plain VRM password, of which params() sends only the stored form, must not appear in the
  // job's log.
  EXPECT_EQ(job_text.find("Admin@123"), std::string::npos);
}

} // namespace
} // namespace front_door_test
