#pragma once
// A folder of the agent's state folder, held open. Whoever can write below the state root could
// plant a symbolic link as a folder ("vms/<uuid>" pointing elsewhere) and have the agent make,
// cut or remove files outside it; so every folder below the root is reached one name at a time
// with O_NOFOLLOW, made with mkdirat when asked, and the files in it are opened, listed, renamed
// and removed relative to its descriptor. The root itself (FC_ROOT_DIR's state folder) is
// trusted as given.
//
//   State_Folder runs;
//   if (!runs.open({"fusioncompute", "vms", uuid, "runs"}, true, 0750, error)) ...
//   const int fd = open_state_file_at(runs, name, "run record", O_RDWR | O_CLOEXEC, 0, error);
#include <sys/types.h>

#include <string>
#include <vector>

class State_Folder {
public:
  State_Folder() = default;
  ~State_Folder() { close(); }
  State_Folder(const State_Folder&) = delete;
  State_Folder& operator=(const State_Folder&) = delete;

  // The state root: "/var/opt/varnel/orbane3/$COMPONENT" below FC_ROOT_DIR.
  static std::string root();
  // The names below the state root of a fixed path (as expand_fixed_path takes it):
  // "/var/opt/varnel/orbane3/$COMPONENT/act/job" gives {"act", "job"}. False for one that does
  // not lie below the root.
  static bool names_of(const char* fixed, std::vector<std::string>& names);

  // Opens root()/names..., each name a plain one (is_safe_path_name). With `create` a missing
  // root is made as given and missing folders below it with `mode`. False with errno set and
  // `error`: "Refused the folder '<path>': it is a symbolic link" (or "it is not a folder"),
  // "Refused the folder name '<name>'", "Failed to open the folder '<path>': <reason>" (errno
  // ENOENT when a folder is missing and not to be made).
  bool open(const std::vector<std::string>& names, bool create, mode_t mode, std::string& error);
  // The same below another trusted root.
  bool open_below(const std::string& root, const std::vector<std::string>& names, bool create,
                  mode_t mode, std::string& error);
  void close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The folder's path, for messages and for callers that must name a file by path.
  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const { return path_ + "/" + name; }
  // Syncs the folder, so that names made or removed in it survive a power loss.
  bool sync() const;
  // The names in the folder, "." and ".." left out. False with errno set.
  bool list(std::vector<std::string>& names) const;

private:
  int fd_ = -1;
  std::string path_;
};
