// The job activity file: its byte layout, creation and reopening, refused names and the message
// slot.
#include "platform/alert/alert_file.h"
#include "platform/job/job_activity.h"
#include "platform/job/job_activity_lock.h"
#include "platform/job/uuid.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/fixtures/planted_file.h"
#include "testbed/fixtures/scratch_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/stat.h>

namespace {

::testing::Environment* const scratch_root =
    ::testing::AddGlobalTestEnvironment(new testbed::Scratch_Root_Environment);

// Checks the job activity record kept by Job_Activity_Map: open(id, type, create) maps the file at
// act/job/<id>/activity under the state root, the -> operator reaches the fixed header fields, and
// message() reads and writes a text kept inside the same 4096-byte file. file_bytes reads a path
// back whole so byte offsets can be compared after sync(). The tests also check that refused ids
// create nothing, that a damaged record is only rebuilt when creating, and that the record, its
// run lock and the alert file refuse what was planted at their paths.
std::vector<unsigned char> file_bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

const char* const def_uuid = "8c6c2b4e-3e8a-4d2b-9a51-0d5f7a1c2b3d";

TEST(Job_Activity, FileLayoutIsLittleEndianAtFixedOffsets)
{
  Job_Activity_Map map;
  // The id is a uuid, so its 16 binary bytes are stored as def_id; a non-uuid id leaves them zero,
  // as the next test shows.
  ASSERT_EQ(map.open(def_uuid, JOB_DEFINITION_RESTORE, true), 0);
  map->state = JOB_STATE_CANCELING;
  map->last_run_time = 0x0102030405060708;
  map->size = 0x1112131415161718ULL;
  map->set_storage_size = 0x21;
  // -2 is stored in two's complement, so the four bytes at 120 read fe ff ff ff.
  map->progress = -2;
  map->code = 7;
  map.message("boom");
  // sync() comes before the file is read so the values set through the mapping are in the bytes
  // checked below.
  ASSERT_EQ(map.sync(), 0);

  const std::vector<unsigned char> b = file_bytes(map.path());
  ASSERT_EQ(b.size(), 4096u);
  // at compares the bytes at off with want; every multi-byte field is little-endian, so
  // last_run_time 0x0102030405060708 is stored low byte first as 8, 7, down to 1.
  const auto at = [&](size_t off, std::vector<unsigned char> want) {
    return std::vector<unsigned char>(b.begin() + off, b.begin() + off + want.size()) == want;
  };
  EXPECT_TRUE(at(0, {0x4a, 0x41, 0x43, 0x54, 1, 0, 0, 0}));           // magic "JACT", version 1
  unsigned char id[16];
  uuid_string_to_binary(def_uuid, id);
  EXPECT_EQ(std::memcmp(&b[24], id, 16), 0);                            // def_id
  EXPECT_TRUE(at(56, {2, 0, 0, 0, 1}));                                 // type, enabled
  EXPECT_TRUE(at(64, {8, 0, 0, 0}));                                    // state
  EXPECT_TRUE(at(72, {8, 7, 6, 5, 4, 3, 2, 1}));                        // last_run_time
  EXPECT_TRUE(at(96, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));  // size
  EXPECT_TRUE(at(112, {0x21, 0, 0, 0, 0, 0, 0, 0}));                    // set_storage_size
  EXPECT_TRUE(at(120, {0xfe, 0xff, 0xff, 0xff}));                       // progress
  // Code 7 fills four bytes at 144, then the message size 4 and offset 0x0100 follow as two 16-bit
  // values, which is why "boom" sits at 256.
  EXPECT_TRUE(at(144, {7, 0, 0, 0, 4, 0, 0, 1}));                       // code, message size+offset
  EXPECT_TRUE(at(256, {'b', 'o', 'o', 'm'}));

  struct stat st;
  ASSERT_EQ(::stat(map.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string dir = map.path().substr(0, map.path().rfind('/'));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(map.path(), testbed::Scratch_Root_Environment::dir() +
                            "/var/opt/varnel/orbane3/agent/act/job/" + def_uuid + "/activity");
}

TEST(Job_Activity, ReopeningKeepsTheActivityAndItsId)
{
  unsigned char first_id[16];
  {
    Job_Activity_Map map;
    ASSERT_EQ(map.open("plain-name", JOB_DEFINITION_BACKUP, true), 0);
    std::memcpy(first_id, map->id, 16);
    const unsigned char zero[16] = {};
    EXPECT_NE(std::memcmp(first_id, zero, 16), 0) << "a drawn uuid";
    EXPECT_EQ(std::memcmp(map->def_id, zero, 16), 0) << "not a uuid: no def_id bytes";
    EXPECT_EQ(map->state, JOB_STATE_IDLE);
    map->state = JOB_STATE_RUNNING;
  }
  Job_Activity_Map again;
  // Opening with create false finds the record made above, so the drawn id and the RUNNING state
  // set before the first map went out of scope are read back.
  ASSERT_EQ(again.open("plain-name", JOB_DEFINITION_BACKUP, false), 0);
  EXPECT_EQ(std::memcmp(again->id, first_id, 16), 0);
  EXPECT_EQ(again->state, JOB_STATE_RUNNING);
}

TEST(Job_Activity, RefusedAndMissingActivities)
{
  // Empty ids, dot names and ids holding a slash are refused and the map stays false; the stat
  // below checks that "../escape" made nothing at act/escape.
  for (const char* id : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(id);
    Job_Activity_Map map;
    EXPECT_EQ(map.open(id, JOB_DEFINITION_BACKUP, true), -1);
    EXPECT_FALSE(map);
  }
  struct stat st;
  EXPECT_NE(::stat((testbed::Scratch_Root_Environment::dir() + "/var/opt/varnel/orbane3/agent/act/escape").c_str(), &st), 0);

  Job_Activity_Map map;
  // With create false a missing record is an error, not a new empty activity.
  EXPECT_EQ(map.open("never-created", JOB_DEFINITION_BACKUP, false), -1);

  // A file that is not an activity record is only reinitialised when creating.
  ASSERT_EQ(map.open("overwritten", JOB_DEFINITION_BACKUP, true), 0);
  map->magic = 0;
  // The map is closed before each reopen, which then reads the zeroed magic: create false refuses
  // it, and create true writes a fresh record carrying MAGIC.
  map.close();
  EXPECT_EQ(map.open("overwritten", JOB_DEFINITION_BACKUP, false), -1);
  ASSERT_EQ(map.open("overwritten", JOB_DEFINITION_BACKUP, true), 0);
  EXPECT_EQ(map->magic, Job_Activity::MAGIC);
}

// Something else planted at one of a job's state files: the activity record, its run lock (the
// same file) and the alert file refuse it, and the file a link points at is left as it was.
TEST(Job_Activity, AJobsFilesRefuseWhatWasPlantedThere)
{
  struct Use {
    const char* name;
    std::string (*path)(const std::string& id);
    // Opens the file as the platform does; false with what it said (in the log or its error).
    bool (*open)(const std::string& id, std::string& said);
    bool says_why;  // the alert file only answers false
  };
  const Use uses[] = {
      {"the activity record", [](const std::string& id) { return job_activity_path(id, true); },
       [](const std::string& id, std::string& said) {
         testbed::Log_Capture log;
         Job_Activity_Map map;
         const bool ok = map.open(id, JOB_DEFINITION_BACKUP, true) == 0;
         for (const testbed::Log_Line& l : log.lines())
           said += l.text;
         return ok;
       },
       true},
      {"the run lock", [](const std::string& id) { return job_activity_path(id, true); },
       [](const std::string& id, std::string& said) {
         Job_Activity_Lock lock;
         return lock.acquire(id, said) == 0;
       },
       true},
      {"the alert file",
       [](const std::string& id) {
         job_activity_path(id, true);  // makes the job's folder
         return job_alert_file_path(id);
       },
       [](const std::string& id, std::string&) {
         return append_job_alert_file(id, 1, json_spirit::Value("planted"), 1);
       },
       false},
  };
  const std::string outside = testbed::Scratch_Root_Environment::dir() + "/outside";
  int n = 0;
  for (const Use& u : uses) {
    for (const testbed::Planted& p : testbed::planted_cases()) {
      SCOPED_TRACE(std::string(u.name) + ", " + p.name);
      // Each use and planted kind gets its own id, so no case meets the file planted by another.
      const std::string id = "planted-" + std::to_string(++n);
      const std::string at = u.path(id);
      ASSERT_TRUE(testbed::plant(p.kind, at, outside));
      std::string said;
      EXPECT_FALSE(u.open(id, said));
      if (u.says_why)
        EXPECT_NE(said.find("'" + at + "': it " + p.reason), std::string::npos) << said;
      EXPECT_EQ(testbed::file_bytes(outside), testbed::planted_outside_bytes(p.kind));
    }
  }
}

TEST(Job_Activity, MessageStaysInsideTheFile)
{
  Job_Activity_Map map;
  ASSERT_EQ(map.open("messages", JOB_DEFINITION_BACKUP, true), 0);
  map.message(std::string(5000, 'x'));
  // 5000 characters are cut to MESSAGE_CAPACITY so the text cannot run past the file.
  EXPECT_EQ(map.message(), std::string(Job_Activity::MESSAGE_CAPACITY, 'x'));
  // Fields written by another process are not trusted.
  map->message.offset = 4095;
  // Offset 4095 with size 100 leaves one byte inside the 4096-byte file, so only "x" is read; an
  // offset of 10, before the slot at 256, gives an empty text.
  map->message.size = 100;
  EXPECT_EQ(map.message(), "x");
  map->message.offset = 10;
  EXPECT_EQ(map.message(), "");
  map.message("");
  EXPECT_EQ(map.message(), "");
}

} // namespace
