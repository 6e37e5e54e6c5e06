/*
 * Maps a job definition's fixed-size activity record from its file into memory shared with other
 * processes, creating and initialising it on request. job_activity_path checks the id and builds
 * the path, and open_job_folder reaches the job's folder without following links.
 * Job_Activity_Map::open then stats the file, gives it its blocks, maps it and checks its header.
 * The message helpers keep text inside the record at MESSAGE_OFFSET, with its size and offset
 * stored in the header. Reads clamp that address to the record.
 */
#include "platform/job/job_activity.h"

#include "platform/job/uuid.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor on every return from open; a successful mapping stays valid after the
// close, because mmap keeps its own hold on the file.
struct Fd_Guard {
  int fd;
  ~Fd_Guard()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

void initialise(Job_Activity* act, const std::string& def_id, Job_Definition_Type type)
{
  // Clears all FILE_SIZE bytes, not just the header, so the message area is blank and message.size
  // starts at 0 (an empty message).
  std::memset(static_cast<void*>(act), 0, Job_Activity::FILE_SIZE);
  act->magic = Job_Activity::MAGIC;
  act->version = Job_Activity::VERSION;
  uuid_binary(act->id);
  uuid_string_to_binary(def_id.c_str(), act->def_id);
  act->type = type;
  act->enabled = true;
  act->state.store(JOB_STATE_IDLE);
}

} // namespace

namespace {

// The job's folder, reached without following a link on the way.
bool open_job_folder(const std::string& def_id, bool create, State_Folder& folder,
                     std::string& error)
{
  std::vector<std::string> names;
  // An id that is_safe_path_name refuses, or a prefix that cannot be split into names, fails with
  // errno set to EINVAL, as callers of open_job_activity_file expect.
  if (!is_safe_path_name(def_id) || !State_Folder::names_of(Job_Activity_Path_Conf::prefix, names)) {
    error = "'" + def_id + "' may not name a job";
    errno = EINVAL;
    return false;
  }
  // The definition id becomes the last folder below the prefix's names.
  names.push_back(def_id);
  return folder.open(names, create, 0750, error);
}

} // namespace

std::string job_activity_path(const std::string& def_id, bool create_directory)
{
  const Path_Conf conf(Job_Activity_Path_Conf::prefix, def_id.c_str(), false,
                       Job_Activity_Path_Conf::basename, 0750);
  // An empty result is how open and Job_Activity_Lock tell that an id was refused.
  if (!conf.valid())
    return std::string();
  if (create_directory) {
    // The folder is only made here; it is closed again on return, and only the path is handed
    // back.
    State_Folder folder;
    std::string error;
    if (!open_job_folder(def_id, true, folder, error)) {
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
      return std::string();
    }
  }
  return conf.str();
}

int open_job_activity_file(const std::string& def_id, int flags, std::string& error)
{
  State_Folder folder;
  // The job's folder is created only when the caller asks for O_CREAT; the file itself is then
  // opened relative to that folder.
  if (!open_job_folder(def_id, (flags & O_CREAT) != 0, folder, error))
    return -1;
  return open_state_file_at(folder, Job_Activity_Path_Conf::basename, "job activity", flags, 0640,
                            error);
}

Job_Activity_Map::~Job_Activity_Map()
{
  close();
}

int Job_Activity_Map::open(const std::string& def_id, Job_Definition_Type type, bool create)
{
  // Unmaps any record from an earlier open and clears the old error, so error() is empty after a
  // success.
  close();
  error_.clear();
  const std::string path = job_activity_path(def_id, false);
  if (path.empty()) {
    error_ = "refused job definition id '" + def_id + "' for a job activity";
    ACE_ERROR((LM_ERROR, "Refused job definition id '%s' for a job activity.\n", def_id.c_str()));
    return -1;
  }
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  Fd_Guard fd{open_job_activity_file(def_id, flags, error_)};
  if (fd.fd < 0) {
    ACE_ERROR((LM_ERROR, "%s.\n", error_.c_str()));
    return -1;
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) {
    error_ = "Failed to stat job activity " + path + ": " + std::strerror(errno);
    ACE_ERROR((LM_ERROR, "Failed to stat job activity %s, errno=%d, %m\n", path.c_str(), errno));
    return -1;
  }
  // A file shorter than the record, such as the 0-byte file that O_CREAT just made, is fresh;
  // without create it is refused as truncated.
  const bool fresh = st.st_size < static_cast<off_t>(Job_Activity::FILE_SIZE);
  if (fresh && !create) {
    error_ = "Job activity " + path + " is truncated";
    ACE_ERROR((LM_ERROR, "Job activity %s is truncated.\n", path.c_str()));
    return -1;
  }
  // Blocks before the mapping: a page without one kills the process (SIGBUS) on a full file
  // system at its first write, where this refusal fails the job with its reason. An older
  // file may still have holes.
  if (const int err = allocate_state_file(fd.fd, Job_Activity::FILE_SIZE)) {
    error_ = "Failed to make room for job activity " + path + ": " + std::strerror(err);
    ACE_ERROR((LM_ERROR, "%s.\n", error_.c_str()));
    return -1;
  }
  // MAP_SHARED sends writes to the file, where other processes that map it see them.
  void* const p = ::mmap(nullptr, Job_Activity::FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
                         fd.fd, 0);
  if (p == MAP_FAILED) {
    error_ = "Failed to memory map " + path + ": " + std::strerror(errno);
    ACE_ERROR((LM_ERROR, "Failed to memory map %s, errno=%d, %m\n", path.c_str(), errno));
    return -1;
  }
  Job_Activity* const act = static_cast<Job_Activity*>(p);
  // With create, a bad header (a new zeroed file, say) is initialised. A matching header is kept
  // as it is, so state and message survive a reopen.
  const bool valid = act->magic == Job_Activity::MAGIC && act->version == Job_Activity::VERSION;
  if (!valid) {
    if (!create) {
      ::munmap(p, Job_Activity::FILE_SIZE);
      error_ = path + " is not a job activity record";
      ACE_ERROR((LM_ERROR, "%s is not a job activity record.\n", path.c_str()));
      return -1;
    }
    initialise(act, def_id, type);
  }
  // act_ is set only here, so operator bool stays false after every failed open.
  act_ = act;
  path_ = path;
  return 0;
}

void Job_Activity_Map::close()
{
  if (act_ != nullptr) {
    ::munmap(static_cast<void*>(act_), Job_Activity::FILE_SIZE);
    act_ = nullptr;
  }
}

int Job_Activity_Map::sync()
{
  if (act_ == nullptr)
    return -1;
  // MS_SYNC waits until the pages are written; with nothing mapped, the answer is -1.
  return ::msync(static_cast<void*>(act_), Job_Activity::FILE_SIZE, MS_SYNC);
}

void Job_Activity_Map::message(const std::string& text)
{
  if (act_ != nullptr)
    set_activity_message(*act_, text);
}

std::string Job_Activity_Map::message() const
{
  return act_ != nullptr ? activity_message(*act_) : std::string();
}

void set_activity_message(Job_Activity& act, const std::string& text)
{
  // The cut keeps the text inside the file: a 5000-byte text keeps its first 3840 bytes (4096 -
  // 256), which also fits the 16-bit size.
  const std::size_t n = std::min<std::size_t>(text.size(), Job_Activity::MESSAGE_CAPACITY);
  char* const base = reinterpret_cast<char*>(&act);
  std::memcpy(base + Job_Activity::MESSAGE_OFFSET, text.data(), n);
  act.message.offset = Job_Activity::MESSAGE_OFFSET;
  act.message.size = static_cast<std::uint16_t>(n);
}

std::string activity_message(const Job_Activity& act)
{
  const JOB_ACT_ADDR m = act.message;
  // Another process may have written the fields: never read past the file.
  if (m.offset < Job_Activity::MESSAGE_OFFSET || m.offset >= Job_Activity::FILE_SIZE)
    return std::string();
  // Clamps a size that runs past the end: offset 4000 with size 500 yields only 96 bytes.
  const std::size_t n = std::min<std::size_t>(m.size, Job_Activity::FILE_SIZE - m.offset);
  return std::string(reinterpret_cast<const char*>(&act) + m.offset, n);
}
