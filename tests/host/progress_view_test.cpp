// What `agent_host run-job` shows of a job's VMs: the progress file's record as the servants
// write it (golden bytes from the documented layout), the live lines only on a terminal, and the
// table at the end.
#include "host/core/progress_view.h"
#include "platform/job/job_event_handler.h"
#include "platform/runtime/path_conf.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <ctime>

#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

class Bare_Job : public Job {
public:
  using Job::Job;
};

ACE_Intrusive_Auto_Ptr<Job> make_job(const std::string& id)
{
  auto def = std::make_shared<Job_Definition>();
  def->id(id);
  def->name(id);
  def->type(JOB_DEFINITION_BACKUP);
  return ACE_Intrusive_Auto_Ptr<Job>(new Bare_Job(def), false);
}

// total 3 GiB, processed 1 GiB + 5, 4 disks, 2 done, running, start 1000, end 0.
const unsigned char golden[40] = {
    0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00,  // total_size
    0x05, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,  // processed_size
    0x04, 0x00, 0x00, 0x00,                          // total_volume
    0x02, 0x00, 0x00, 0x00,                          // processed_volume
    0x01, 0x00, 0x00, 0x00,                          // state
    0xe8, 0x03, 0x00, 0x00,                          // start_time
    0x00, 0x00, 0x00, 0x00,                          // end_time
    0x00, 0x00, 0x00, 0x00};                         // retry_at: nothing waits

std::string write_progress(const std::string& def_id, const std::string& uuid,
                           const unsigned char* bytes, std::size_t n)
{
  const std::string dir =
      expand_fixed_path("/var/opt/varnel/orbane3/$COMPONENT/act/fusioncompute") + "/" + def_id;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + uuid;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes),
                                              static_cast<std::streamsize>(n));
  return path;
}

std::string read_all(std::FILE* f)
{
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

TEST(Progress_View, reads_the_record_as_laid_out)
{
  const std::string path = write_progress("golden", "vm-1", golden, sizeof golden);
  Progress_View::Record r;
  ASSERT_TRUE(Progress_View::read_record(path, r));
  EXPECT_EQ(r.total_size, 3ull << 30);
  EXPECT_EQ(r.processed_size, (1ull << 30) + 5);
  EXPECT_EQ(r.total_volume, 4);
  EXPECT_EQ(r.processed_volume, 2);
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.start_time, 1000);
  EXPECT_EQ(r.end_time, 0);
  EXPECT_EQ(r.retry_at, 0);

  const std::string short_path = write_progress("golden", "vm-short", golden, 39);
  EXPECT_FALSE(Progress_View::read_record(short_path, r));
  EXPECT_FALSE(Progress_View::read_record(path + "-missing", r));
}

TEST(Progress_View, live_lines_only_on_a_terminal_and_a_table_at_the_end)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-1");
  write_progress("view-1", "u-1", golden, sizeof golden);
  std::vector<VM_Job_Progress> vms(2);
  vms[0].uuid = "u-1";
  vms[0].name = "vm-one";
  vms[1].uuid = "u-2";
  vms[1].name = "vm-two";
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);

  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "terminal" : "not a terminal");
    std::FILE* const out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Progress_View view(*job, out, live);
    view.poll();
    const std::string text = read_all(out);
    if (!live) {
      EXPECT_TRUE(text.empty()) << text;
    } else {
      EXPECT_NE(text.find("vm-one"), std::string::npos) << text;
      EXPECT_NE(text.find("running"), std::string::npos);
      EXPECT_NE(text.find("1.0 GiB of 3.0 GiB"), std::string::npos) << text;
      EXPECT_NE(text.find("vm-two"), std::string::npos);
      EXPECT_NE(text.find("pending"), std::string::npos);
    }
    std::fclose(out);
  }

  // The end: the final report and the histories the job stored.
  vms[0].state = VM_Job_Progress::STATE_COMPLETED;
  vms[0].total_bytes = 3ull << 30;
  vms[0].start_time = 1000;
  vms[0].end_time = 1065;
  vms[1].state = VM_Job_Progress::STATE_FAILED;
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, true);
  json_spirit::Object h;
  h["uuid"] = json_spirit::Value("u-1");
  h["size"] = json_spirit::Value(static_cast<std::int64_t>(3ll << 30));
  h["set_size"] = json_spirit::Value(static_cast<std::int64_t>(2ll << 20));
  h["storaged_size"] = json_spirit::Value(static_cast<std::int64_t>(1ll << 20));
  h["succeed"] = json_spirit::Value(true);
  job->set_result("fusioncompute", json_spirit::Value(json_spirit::Array{json_spirit::Value(h)}));
  std::FILE* const out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Progress_View(*job, out, false).finish();
  const std::string table = read_all(out);
  std::fclose(out);
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << "no redraws off a terminal";
  EXPECT_NE(table.find("vm-one"), std::string::npos) << table;
  const std::string one = table.substr(table.find("vm-one"), table.find('\n', table.find("vm-one")) - table.find("vm-one"));
  EXPECT_NE(one.find("succeeded"), std::string::npos) << one;
  EXPECT_NE(one.find("3.0 GiB"), std::string::npos) << one;
  EXPECT_NE(one.find("2.0 MiB"), std::string::npos) << one;
  EXPECT_NE(one.find("1.0 MiB"), std::string::npos) << one;
  EXPECT_NE(one.find("0:01:05"), std::string::npos) << one;
  const std::string two = table.substr(table.find("vm-two"));
  EXPECT_NE(two.find("failed"), std::string::npos) << two;
}

TEST(Progress_View, a_vm_whose_retry_waits_shows_it)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-wait");
  std::vector<VM_Job_Progress> vms(1);
  vms[0].uuid = "u-w";
  vms[0].name = "vm-waits";
  Job_Event_Handler(*job).handle_vm_progress(vms, JOB_STATE_RUNNING, false);
  // Running with a retry ahead, running with one passed, and failed with one ahead.
  struct Case {
    unsigned char state;
    long retry_in;  // seconds from now; the record holds now + retry_in
    bool waits;
  };
  const Case cases[] = {{1, 600, true}, {1, -600, false}, {3, 600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.retry_in));
    unsigned char record[40];
    std::memcpy(record, golden, sizeof record);
    record[24] = c.state;
    const std::uint32_t at = static_cast<std::uint32_t>(std::time(nullptr) + c.retry_in);
    for (int i = 0; i < 4; ++i)
      record[36 + i] = static_cast<unsigned char>(at >> (8 * i));
    write_progress("view-wait", "u-w", record, sizeof record);
    std::FILE* const out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Progress_View(*job, out, true).poll();
    const std::string text = read_all(out);
    std::fclose(out);
    EXPECT_EQ(text.find("waiting") != std::string::npos, c.waits) << text;
    EXPECT_EQ(text.find("waits to retry at ") != std::string::npos, c.waits) << text;
  }
}

TEST(Progress_View, a_job_without_vms_shows_nothing)
{
  ACE_Intrusive_Auto_Ptr<Job> job = make_job("view-none");
  std::FILE* const out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Progress_View view(*job, out, true);
  view.poll();
  view.finish();
  EXPECT_TRUE(read_all(out).empty());
  std::fclose(out);
}

} // namespace
