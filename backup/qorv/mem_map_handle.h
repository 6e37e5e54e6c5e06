#pragma once
// A small file that holds one plain record T at its start, mapped shared and read-write so that
// several processes see each other's writes at once. Files lie at Conf::prefix/<id>/<basename>
// (the prefix expanded by Path_Conf, below the state root); a created file is Size bytes long.
// A file mapped for writing gets its blocks first (allocate_state_file): on a full file system
// open fails (errno ENOSPC) rather than the first write killing the process.
//
//   Mem_Map_Handle<Rec, Rec_Conf, 4096> h;
//   if (h.open(job_id, vm_uuid, true, true, 0750) != 0) return -1;
//   h->processed_size += n;
#include "backup/qorv/check_macros.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>
#include <ace/Mem_Map.h>
#include <ace/OS_NS_fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

template <class T, class Conf, std::size_t Size>
class Mem_Map_Handle {
  static_assert(sizeof(T) <= Size, "the record must fit in the file");

public:
  Mem_Map_Handle() = default;
  ~Mem_Map_Handle() { close(); }
  Mem_Map_Handle(const Mem_Map_Handle&) = delete;
  Mem_Map_Handle& operator=(const Mem_Map_Handle&) = delete;

  // Maps Conf::prefix/id/basename: O_RDWR, plus O_CREAT (the id's directory is made with `mode`,
  // the file with 0640 and Size bytes) when `create`, plus O_CLOEXEC when `cloexec`. id and
  // basename must be plain names (no '/', not "." or ".."); a link or FIFO at that name is
  // refused (open_state_file), and so is a link on the way (State_Folder). 0, or -1 with
  // nothing mapped and error() saying why.
  int open(const char* id, const char* basename, bool create, bool cloexec, mode_t mode)
  {
    error_ = "no plain names for the memory-mapped record";
    QORV_CHECK_NULL_OR_EMPTY(id, -1);
    QORV_CHECK_NULL_OR_EMPTY(basename, -1);
    QORV_CHECK_FALSE(is_safe_path_name(id), -1);
    QORV_CHECK_FALSE(is_safe_path_name(basename), -1);
    int flags = O_RDWR;
    if (create)
      flags |= O_CREAT;
    if (cloexec)
      flags |= O_CLOEXEC;
    // The folders on the way are reached without following a link: one planted as the job's
    // folder would have the record mapped from a file elsewhere.
    const std::string path = expand_fixed_path(Conf::prefix) + "/" + id + "/" + basename;
    std::vector<std::string> names;
    if (!State_Folder::names_of(Conf::prefix, names)) {
      error_ = "Refused the memory-mapped record '" + path + "': not in the state folder";
      ACE_ERROR((LM_ERROR, "%s.\n", error_.c_str()));
      return -1;
    }
    names.push_back(id);
    State_Folder folder;
    std::string error;
    if (!folder.open(names, create, mode, error)) {
      if (errno == ENOENT)
        error = "Failed to open the memory-mapped record '" + path + "': " + std::strerror(ENOENT);
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
      error_ = error;
      return -1;
    }
    close();
    fd_ = open_state_file_at(folder, basename, "memory-mapped record", flags, 0640, error);
    if (fd_ < 0) {
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
      error_ = error;
      return -1;
    }
    return map_i(path.c_str(), flags);
  }

  // Why the last open failed, as logged ("Refused the memory-mapped record '<path>': it is not
  // a regular file"): the errno alone cannot say that a file is of the wrong kind.
  const std::string& error() const { return error_; }

  explicit operator bool() const { return map_.addr() != MAP_FAILED; }
  T* operator->() const { return static_cast<T*>(map_.addr()); }
  T* get() const { return static_cast<T*>(map_.addr()); }

  // Unmaps and closes the file; the file stays on disk.
  int close()
  {
    const int rc = map_.close();
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    path_.clear();
    return rc;
  }

  const ACE_TCHAR* filename() const { return path_.c_str(); }
  ACE_HANDLE handle() const { return map_.handle(); }

  int open_i(const char* path, int flags)
  {
    close();
    // The file lies in the agent's state folder: a link or FIFO planted there is refused, so the
    // record is never written into a file elsewhere. O_CLOEXEC goes to open() itself, so the
    // descriptor is never inheritable, not even for the moment between open and a later fcntl.
    std::string error;
    fd_ = open_state_file(path, "memory-mapped record", flags, 0640, error);
    if (fd_ < 0) {
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
      error_ = error;
      return -1;
    }
    return map_i(path, flags);
  }

private:
  // Maps fd_, opened with `flags`, as the record at `path`.
  int map_i(const char* path, int flags)
  {
    int prot = PROT_READ;
    if ((flags & O_ACCMODE) == O_RDWR)
      prot = PROT_RDWR;
    else if ((flags & O_ACCMODE) == O_WRONLY)
      prot = PROT_WRITE;
    const size_t length = (flags & O_CREAT) != 0 ? Size : static_cast<size_t>(-1);
    // A written page without a block kills the process (SIGBUS) on a full file system: the
    // blocks are taken first, where a full one is refused with its reason.
    if ((prot & PROT_WRITE) != 0) {
      struct stat st;
      const int err = ::fstat(fd_, &st) != 0 ? errno
                      : allocate_state_file(fd_, (flags & O_CREAT) != 0
                                                     ? std::max<off_t>(st.st_size, Size)
                                                     : st.st_size);
      if (err != 0) {
        close();
        error_ = std::string("Failed to make room for the memory-mapped record ") + path + ": " +
                 std::strerror(err);
        ACE_ERROR((LM_ERROR, "%s.\n", error_.c_str()));
        errno = err;
        return -1;
      }
    }
    if (map_.map(fd_, length, prot, ACE_MAP_SHARED, nullptr, 0) != 0) {
      const int err = errno;
      close();
      error_ = std::string("Failed to memory map ") + path + ": " + std::strerror(err);
      errno = err;
      ACE_ERROR((LM_ERROR, "Failed to memory map %s, errno=%d, %m\n", path, err));
      return -1;
    }
    // A file shorter than the record would fault on the first access past its end.
    if (map_.size() < sizeof(T)) {
      close();
      error_ = std::string("Refused the memory-mapped record ") + path + ": it is shorter than the record";
      errno = EINVAL;
      ACE_ERROR((LM_ERROR, "Failed to memory map %s, errno=%d, %m\n", path, EINVAL));
      return -1;
    }
    path_ = path;
    error_.clear();
    return 0;
  }

  ACE_Mem_Map map_;  // maps fd_, which it does not own
  int fd_ = -1;
  std::string path_;
  std::string error_;  // why the last open failed
};
