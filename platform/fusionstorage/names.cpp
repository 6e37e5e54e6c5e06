/*
 * Checks texts and paths before they reach the VBS tool or are opened. The name checks are
 * character whitelists built on all_of. check_device_path refuses "." and ".." before resolving
 * links with realpath, then tests the type of the resolved file. device_size reads the size of a
 * block device or regular file.
 */
#include "platform/fusionstorage/names.h"

#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <memory>

namespace fusionstorage {
namespace {

// Takes a plain function pointer; the captureless lambdas below convert to it.
bool all_of(const std::string& s, bool (*ok)(unsigned char))
{
  for (char c : s)
    if (!ok(static_cast<unsigned char>(c)))
      return false;
  return true;
}

std::string real(const std::string& p)
{
  // realpath allocates its answer with malloc, hence free as the deleter. An empty result means it
  // failed, for example on a missing file or a broken link.
  std::unique_ptr<char, decltype(&free)> r(realpath(p.c_str(), nullptr), &free);
  return r ? std::string(r.get()) : std::string();
}

} // namespace

bool is_safe_volume_name(const std::string& name)
{
  if (name.empty() || name.size() > 128)
    return false;
  const unsigned char first = static_cast<unsigned char>(name[0]);
  // A first character of '-' or '.' is refused, so no name reads as an option or as "." or "..".
  if (!std::isalnum(first) && first != '_')
    return false;
  return all_of(name, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
  });
}

bool is_safe_address(const std::string& address)
{
  // A leading '-' could be read by the tool as an option.
  if (address.empty() || address.size() > 255 || address[0] == '-')
    return false;
  return all_of(address, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == ':' || c == '-' || c == '_';
  });
}

bool is_safe_method(const std::string& method)
{
  if (method.empty() || method.size() > 32)
    return false;
  return all_of(method, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

bool check_device_path(const std::string& path, const std::string& device_folder,
                       std::string* resolved, std::string* why)
{
  auto refuse = [&](const char* text) {
    if (why != nullptr)
      *why = text;
    return false;
  };
  // A NUL inside the string would cut the path short once it is passed to the system calls as a C
  // string.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return refuse("not an absolute path");
  // The loop runs up to start == size, so a trailing '/' yields an empty component, which passes.
  // "/dev/../etc" is refused at "..".
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string c = path.substr(start, end - start);
    if (c == "." || c == "..")
      return refuse("holds a \".\" or \"..\" component");
    start = end + 1;
  }
  const std::string r = real(path);
  struct stat st;
  if (r.empty() || stat(r.c_str(), &st) != 0)
    return refuse("does not exist");
  // A block device is accepted wherever it resolves to.
  if (S_ISBLK(st.st_mode)) {
    if (resolved != nullptr)
      *resolved = r;
    return true;
  }
  if (!S_ISREG(st.st_mode))
    return refuse("is neither a block device nor a regular file");
  if (device_folder.empty())
    return refuse("is not a block device");
  const std::string folder = real(device_folder);
  // The folder is compared with a '/' after it, so with folder "/data/dev" the file "/data/dev2/x"
  // does not match. Both sides are resolved paths.
  if (folder.empty() || r.compare(0, folder.size() + 1, folder + "/") != 0)
    return refuse("is a regular file outside the allowed device folder");
  if (resolved != nullptr)
    *resolved = r;
  return true;
}

bool device_size(const std::string& path, unsigned long long& size, std::string* why)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr)
      *why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISBLK(st.st_mode)) {
    unsigned long long bytes = 0;
    // BLKGETSIZE64 gives a block device's size in bytes; a regular file's size comes from fstat.
    ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    size = bytes;
  } else if (ok && S_ISREG(st.st_mode)) {
    size = static_cast<unsigned long long>(st.st_size);
  } else if (ok) {
    errno = EINVAL;
    ok = false;
  }
  // errno is saved before close, which could change it, so the reason reports the earlier failure.
  const int err = errno;
  ::close(fd);
  if (!ok && why != nullptr)
    *why = std::string("its size cannot be told: ") + std::strerror(err);
  return ok;
}

} // namespace fusionstorage
