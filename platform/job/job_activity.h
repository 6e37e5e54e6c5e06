#pragma once
// The job activity record: one 4096-byte memory-mapped file per job definition, shared by the
// host, the job's thread and the job's servant processes. Fields are little-endian at fixed
// offsets (checked below). `state` is the one field written by one thread while others read
// it (stop requests), so it is a lock-free atomic of the same size and place.
#include "platform/job/job_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct JOB_ACT_ADDR {
  std::uint16_t size;    // bytes of the text
  std::uint16_t offset;  // from the start of the record
};

struct Job_Activity {
  static constexpr std::uint32_t MAGIC = 0x5443414a;  // "JACT"
  static constexpr std::uint32_t VERSION = 1;
  static constexpr std::size_t FILE_SIZE = 4096;
  // Where the message text lives inside the file.
  static constexpr std::uint16_t MESSAGE_OFFSET = 256;
  static constexpr std::uint16_t MESSAGE_CAPACITY = FILE_SIZE - MESSAGE_OFFSET;

  std::uint32_t magic;
  std::uint32_t version;
  unsigned char id[16];      // this activity's own UUID, drawn when the file is created
  unsigned char def_id[16];  // the job definition's id when it is a UUID, else zero
  unsigned char uid[16];     // the definition's uid, written by the job thread
  Job_Definition_Type type;
  bool enabled;
  std::atomic<Job_State> state;
  time_t last_run_time;
  time_t next_run_time;
  time_t start_time;
  std::uint64_t size;
  std::uint64_t set_size;
  std::uint64_t set_storage_size;
  std::int32_t progress;
  std::uint64_t processed_size;
  std::uint64_t speed;
  std::int32_t code;
  JOB_ACT_ADDR message;
};

static_assert(sizeof(std::atomic<Job_State>) == 4 && std::atomic<Job_State>::is_always_lock_free,
              "the shared state must be a plain lock-free 32-bit word");
static_assert(sizeof(time_t) == 8, "time slots are 8 bytes");
static_assert(offsetof(Job_Activity, id) == 8 && offsetof(Job_Activity, def_id) == 24 &&
                  offsetof(Job_Activity, uid) == 40 && offsetof(Job_Activity, type) == 56 &&
                  offsetof(Job_Activity, enabled) == 60 && offsetof(Job_Activity, state) == 64 &&
                  offsetof(Job_Activity, last_run_time) == 72 &&
                  offsetof(Job_Activity, next_run_time) == 80 &&
                  offsetof(Job_Activity, start_time) == 88 && offsetof(Job_Activity, size) == 96 &&
                  offsetof(Job_Activity, set_size) == 104 &&
                  offsetof(Job_Activity, set_storage_size) == 112 &&
                  offsetof(Job_Activity, progress) == 120 &&
                  offsetof(Job_Activity, processed_size) == 128 &&
                  offsetof(Job_Activity, speed) == 136 && offsetof(Job_Activity, code) == 144 &&
                  offsetof(Job_Activity, message) == 148,
              "job activity layout");
static_assert(sizeof(Job_Activity) <= Job_Activity::MESSAGE_OFFSET, "record overlaps its message");

// Where the activity files live: prefix/<job definition id>/basename.
struct Job_Activity_Path_Conf {
  static constexpr const char* prefix = "/var/opt/varnel/orbane3/$COMPONENT/act/job";
  static constexpr const char* basename = "activity";
};

// The host's handle of one activity file: maps it, creating and initialising it when asked.
class Job_Activity_Map {
public:
  Job_Activity_Map() = default;
  ~Job_Activity_Map();
  Job_Activity_Map(const Job_Activity_Map&) = delete;
  Job_Activity_Map& operator=(const Job_Activity_Map&) = delete;

  // Maps the activity of the definition `def_id`. With `create` a missing file, or one whose
  // header is not an activity record, is (re)initialised: new UUID, `def_id`, `type`, enabled,
  // state idle. The file gets its blocks before it is mapped. 0 on success; -1 with a logged
  // reason (a refused id included), which error() keeps ("... No space left on device").
  int open(const std::string& def_id, Job_Definition_Type type, bool create);
  // Why the last open failed; empty after one that succeeded.
  const std::string& error() const { return error_; }
  // Unmaps; safe to call twice.
  void close();
  // Writes the mapping back to its file; 0 on success.
  int sync();

  explicit operator bool() const { return act_ != nullptr; }
  Job_Activity* get() const { return act_; }
  Job_Activity* operator->() const { return act_; }
  const std::string& path() const { return path_; }

  // Stores `text` (cut to the capacity) as the record's message; clear with an empty text.
  void message(const std::string& text);
  std::string message() const;

private:
  Job_Activity* act_ = nullptr;
  std::string path_;
  std::string error_;
};

// The message of a record of FILE_SIZE bytes, mapped or not (a job whose file could not be
// mapped keeps its record in memory).
void set_activity_message(Job_Activity& act, const std::string& text);
std::string activity_message(const Job_Activity& act);

// The activity file path of a definition id; empty for an id that may not become a path name,
// or, with `create_directory`, when its folder cannot be made (a link on the way is refused).
std::string job_activity_path(const std::string& def_id, bool create_directory);
// Opens the activity file of a definition id as open_state_file does, the folders on the way
// reached without following a link (the job's folder made when `flags` hold O_CREAT). The
// descriptor, or -1 with errno set and `error` saying why.
int open_job_activity_file(const std::string& def_id, int flags, std::string& error);
