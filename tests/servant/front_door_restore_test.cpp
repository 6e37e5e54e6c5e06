// The restore servant's front door: a set made by the backup servant's handler is written back
// over the VM by a real starter process that loads the plug-in through the servant's svc.conf.
#include "tests/servant/front_door_fixture.h"

#include "backup/fusioncompute/agent/common/vm_restore_param.h"
#include "backup/fusioncompute/agent/servant/fusioncompute_backup_servant_handler.h"
#include "platform/runtime/path_conf.h"
#include "platform/servant/servant_task_scheduler.h"
#include "tests/servant/servant_test_env.h"
#include "testbed/fixtures/disk_digest.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace front_door_test {
namespace {

// Returns -1 when the value is not an object or has no "code" member.
long long code_of(const json_spirit::Value& v)
{
  if (v.type() != json_spirit::obj_type)
    return -1;
  const json_spirit::Value* m = json_spirit::object_get_value(v.get_obj(), "code");
  return m == nullptr ? -1 : m->get_int64();
}

TEST_F(Front_Door_Test, RealServantRestoresTheVMOverItself)
{
  // The servant's svc.conf where a job's servants look for it.
  const Path_Conf conf("/etc/opt/varnel/orbane3/$COMPONENT/servant", "fusioncompute", true,
                       "svc.conf", 0750);
  // Copying with overwrite_existing replaces a svc.conf left by an earlier run.
  ASSERT_TRUE(conf.valid());
  std::filesystem::copy_file(servant_test::binary_dir() + "/host/servant/svc.conf", conf.str(),
                             std::filesystem::copy_options::overwrite_existing);

  // A full backup, in this process.
  const fusioncompute::VM_Backup_Param b = params(true);
  make_job_files(b.def_id_);
  {
    auto ch = std::make_shared<Recording_Channel>(b.def_id_, VM_UUID);
    fusioncompute::FusionCompute_Backup_Servant_Handler handler;
    // The backup runs in this process, with the servant handler, before the starter is used for
    // the restore.
    ASSERT_EQ(handler.handle_object(ch, request(to_json(b))), 0);
    ASSERT_EQ(ch->sent.size(), 1u);
    // The handler sends exactly one answer, and its code must be 0 before the set is looked up.
    ASSERT_EQ(code_of(ch->sent[0].result), 0);
  }
  FusionCompute_Backup_Set set;
  ASSERT_TRUE(find_set(b.def_id_, set));
  std::string disk_file;
  json_spirit::object_get(world().volume_state(VOLUME), "path", disk_file);
  ASSERT_FALSE(disk_file.empty());
  // This digest of the disk file at backup time is what the restore must reproduce.
  const std::string backed_up = testbed::disk_digest(disk_file);

  // The VM's disk overwritten: in a block the set holds, in one it does not, at its end.
  for (unsigned long long off : {0ull, 300ull << 20, (1ull << 30) - (1ull << 20)})
    ASSERT_TRUE(world().write_disk(VOLUME, off, std::string(1 << 20, 'Z')));
  // The overwrites must change the digest, or the final equality would not show that anything was
  // restored.
  ASSERT_NE(testbed::disk_digest(disk_file), backed_up);

  // The servant reads the storage pool from the host settings.
  const std::string settings = servant_test::scratch() + "/restore-host.json";
  // The pool uuid pool-fd matches catalog_.pool_uuid from params(), and its url is the directory
  // the backup wrote, so the servant can find the set's images.
  std::ofstream(settings) << R"({"storage_pools": [{"uuid": "pool-fd", "name": "fd", "url": ")"
                          << pool_dir_ << "\"}]}";

  fusioncompute::VM_Restore_Param p;
  // Only the base part is copied from a fresh backup param. That gives a new def id and activity
  // id, and the backup server is reached over plain HTTP.
  static_cast<fusioncompute::VM_Base_Param&>(p) = static_cast<const fusioncompute::VM_Base_Param&>(params(false));
  p.backup_set_source_vm_.vm_uuid = VM_UUID;
  p.backup_set_source_vm_.vm_name = VM_NAME;
  p.restore_target_vm_.original_restore = true;
  p.restore_target_vm_.vm_uri = VM_URI;
  p.restore_target_vm_.vm_name = VM_NAME;
  p.bset_uuid_ = set.uuid;
  json_spirit::Object params_obj;
  p >> params_obj;
  // The restore's own def id needs job files, so the result callback can read its progress state.
  make_job_files(p.def_id_);

  const auto job_log = std::make_shared<servant_test::Kept_Log>();
  std::mutex lock;  // guards answer and state_at_answer
  JSON_RPC_Object answer;
  int state_at_answer = -1;
  {
    Servant_Task_Scheduler scheduler("fusioncompute.servant.restore", 16);
    // The stop callback always returns false, so the scheduler is never asked to stop the task
    // early.
    ASSERT_TRUE(scheduler.register_stop_callback([] { return false; }));
    ASSERT_TRUE(scheduler.enqueue_task(params_obj, p.owner_host_, 0,
                                       std::string("restore_vm_") + VM_NAME, nullptr));
    const auto startup = [&](Servant& s, const json_spirit::Object&) {
      if (s.reset("starter", conf.str(), nullptr, nullptr, VM_NAME) != 0)
        return false;
      // Sending the servant's log lines to job_log lets the test append them to every failure
      // message and search them for the access key.
      s.set_log_msg_callback(job_log);
      return s.get_process_options().setenv("FC_HOST_SETTINGS", "%s", settings.c_str()) == 0;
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
    // The loop polls every 50 ms and gives up after 5 minutes, so a hung servant fails the test
    // instead of blocking it.
    while (scheduler.is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(scheduler.is_running()) << "hang: the servant did not end within 5 minutes";
    scheduler.wait();
  }

  std::string job_text;
  for (const servant_test::Kept_Log::Line& l : job_log->lines())
    job_text += l.text;
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << answer.errmsg << "\n" << job_text;
  EXPECT_EQ(code_of(answer.result), 0) << job_text;
  EXPECT_EQ(answer.result.get_obj().at("vm_uuid").get_str(), VM_UUID);
  // STATE_COMPLETED must already be stored when the answer reaches the job.
  EXPECT_EQ(state_at_answer, VM_Job_Progress::STATE_COMPLETED);
  // The whole disk file must match, so each of the three overwrites must have been undone.
  EXPECT_EQ(testbed::disk_digest(disk_file), backed_up) << "the disk differs from the backed-up one\n"
                                                  << job_text;
  EXPECT_EQ(job_text.find(world().access_key()), std::string::npos) << "access key logged";
}

} // namespace
} // namespace front_door_test
