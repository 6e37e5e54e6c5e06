/*
 * Holds one folder below the state root open and reaches it without following links. open_below
 * makes the trusted root by path, then walks each name with mkdirat and openat(O_NOFOLLOW) from
 * the previous descriptor, closing each parent as it goes. The final descriptor and its path stay
 * in the object until close or the next open. list and sync work on that descriptor, and names_of
 * turns a fixed path into the names open expects.
 */
#include "platform/runtime/state_folder.h"

#include "platform/runtime/path_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char state_fixed[] = "/var/opt/varnel/orbane3/$COMPONENT";

std::string errno_text(int err)
{
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

bool fail(int err, const std::string& text, std::string& error)
{
  error = text;
  errno = err;
  return false;
}

// Makes every missing folder of the trusted root.
int make_root(const std::string& dir)
{
  std::string::size_type pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    // The root is made by plain path, so links in it are followed because it is trusted. Folders
    // that already exist count as made.
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return errno;
    if (pos == std::string::npos)
      return 0;
  }
}

// Closes the DIR on every return from list, and with it the descriptor that fdopendir took over.
struct Dir_Guard {
  DIR* dir;
  ~Dir_Guard()
  {
    if (dir != nullptr)
      ::closedir(dir);
  }
};

} // namespace

std::string State_Folder::root()
{
  return expand_fixed_path(state_fixed);
}

bool State_Folder::names_of(const char* fixed, std::vector<std::string>& names)
{
  names.clear();
  // A prefix match alone is not enough: a path whose last root name merely runs on (the root
  // followed by "x") must fail. So the next character has to end the string or be '/'.
  const std::size_t n = sizeof state_fixed - 1;
  if (fixed == nullptr || std::strncmp(fixed, state_fixed, n) != 0 ||
      (fixed[n] != '\0' && fixed[n] != '/'))
    return false;
  const std::string rest = fixed + n;
  std::size_t from = 0;
  while (from < rest.size()) {
    const std::size_t slash = rest.find('/', from);
    // Empty pieces from doubled or trailing slashes are skipped, so "/act//job/" after the root
    // gives {"act", "job"}.
    const std::string name = rest.substr(from, slash == std::string::npos ? slash : slash - from);
    if (!name.empty()) {
      // One unsafe piece, such as "..", rejects the whole path.
      if (!is_safe_path_name(name))
        return false;
      names.push_back(name);
    }
    if (slash == std::string::npos)
      break;
    from = slash + 1;
  }
  return true;
}

bool State_Folder::open(const std::vector<std::string>& names, bool create, mode_t mode,
                        std::string& error)
{
  return open_below(root(), names, create, mode, error);
}

bool State_Folder::open_below(const std::string& root, const std::vector<std::string>& names,
                              bool create, mode_t mode, std::string& error)
{
  // Any folder held before is closed first, so a failed open leaves the object closed with an
  // empty path.
  close();
  std::string path = root;
  // Every name is checked before anything is made, so a bad name creates no folder at all.
  for (const std::string& name : names)
    if (!is_safe_path_name(name))
      return fail(EINVAL, "Refused the folder name '" + name + "' below '" + path + "'", error);
  if (create) {
    const int err = make_root(root);
    if (err != 0)
      return fail(err, "Failed to make the folder '" + root + "': " + errno_text(err), error);
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(err, "Failed to open the folder '" + root + "': " + errno_text(err), error);
  }
  for (const std::string& name : names) {
    path += "/" + name;
    // EEXIST is tolerated. Whether the entry really is a folder is decided by the openat that
    // follows.
    if (create && ::mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return fail(err, "Failed to make the folder '" + path + "': " + errno_text(err), error);
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st;
      // The failed openat's errno is kept. fstatat only chooses the message, telling a symbolic
      // link or a non-folder apart from other failures.
      const bool seen = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      ::close(fd);
      if (seen && S_ISLNK(st.st_mode))
        return fail(err, "Refused the folder '" + path + "': it is a symbolic link", error);
      if (seen && !S_ISDIR(st.st_mode))
        return fail(err, "Refused the folder '" + path + "': it is not a folder", error);
      return fail(err, "Failed to open the folder '" + path + "': " + errno_text(err), error);
    }
    ::close(fd);
    // The parent is closed only after the child is open, so at most two descriptors are held and
    // only the last one remains.
    fd = next;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void State_Folder::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool State_Folder::sync() const
{
  // False when no folder is open or fsync fails.
  return fd_ >= 0 && ::fsync(fd_) == 0;
}

bool State_Folder::list(std::vector<std::string>& names) const
{
  names.clear();
  // fdopendir takes the descriptor it is given: a second one, opened afresh so that its read
  // position is its own.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  Dir_Guard dir{::fdopendir(fd)};
  if (dir.dir == nullptr) {
    // errno is saved across close so the caller sees fdopendir's error. Since fdopendir failed and
    // never took the descriptor, it must be closed here.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // checked after the loop to tell the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir.dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
    errno = 0;
  }
  return errno == 0;
}
