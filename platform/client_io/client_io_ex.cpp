#include "platform/client_io/client_io_ex.h"

#include "platform/client_io/pool_path.h"
#include "platform/runtime/test_fault_hook.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t write_buffer_size = 1 << 20;
// Writes at least this big skip the buffer.
constexpr std::size_t direct_write_size = 64 << 10;
// Writeback of what was written is started every this many bytes, so that the sync at close
// finds little left to do and dirty pages do not pile up.
constexpr std::uint64_t writeback_step = 16 << 20;
// Tests fail pool operations inside the processes they start (docs/storage.md).
constexpr const char* pool_fault_env = "FC_TEST_POOL_FAULT";

// Tests play a pool whose file system has no O_TMPFILE (an NFS mount answers EOPNOTSUPP): the
// writer takes its named temporary file (docs/storage.md).
constexpr const char* no_tmpfile_env = "FC_TEST_NO_O_TMPFILE";

bool tmpfile_refused()
{
  const char* const v = std::getenv(no_tmpfile_env);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Every temporary name of the image `name` starts so; temporary_suffix tells the rest.
std::string temporary_prefix(const std::string& name) { return "." + name + "."; }

bool all_digits(const std::string& s)
{
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// mkostemp's six letters or digits, or name_unnamed_'s "<pid>-<n>".
bool temporary_suffix(const std::string& s)
{
  if (s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return true;
  const std::size_t dash = s.find('-');
  return dash != std::string::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

std::string errno_text(int err)
{
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

int sync_folder(const std::string& folder)
{
  client_io::Unique_Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d)
    return errno;
  return fsync(d.get()) == 0 ? 0 : errno;
}

} // namespace

Client_IO_Ex::Client_IO_Ex() = default;

Client_IO_Ex::~Client_IO_Ex()
{
  if (mode_ == OPEN_WRITE)
    discard_();
}

bool Client_IO_Ex::fail_(const char* what, const std::string& name, int err)
{
  error_ = std::string(what) + " '" + name + "'";
  error_code_ = err;
  if (err != 0)
    error_ += ": " + errno_text(err);
  return false;
}

bool Client_IO_Ex::connect(const std::string& url, const Options& opts)
{
  error_.clear();
  if (mode_ != 0) {
    error_ = "an image is open; close it before connecting again";
    return false;
  }
  const std::string folder = client_io::pool_url_to_folder(url);
  if (folder.empty())
    return fail_("Not a storage pool folder URL", url, 0);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    // The pool's own folder exists; a host's folder below it is made on first use.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    struct stat pst;
    if (errno != ENOENT || stat(parent.empty() ? "/" : parent.c_str(), &pst) != 0 ||
        !S_ISDIR(pst.st_mode))
      return fail_("Storage pool folder not found", folder, ENOENT);
    if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST)
      return fail_("Failed to make the storage pool folder", folder, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_("Storage pool is not a folder", folder, ENOTDIR);
  }
  // Every connection of a job paces one budget per direction, in whichever process it runs.
  std::shared_ptr<client_io::Rate_Budget> dest, src;
  const Rate_Limits& limits = opts.rate_limits;
  if (!opts.rate_budget.empty()) {
    std::string why;
    if (!limits.dest_rate_limits.empty() &&
        !(dest = client_io::Rate_Budget::shared(opts.rate_budget, "dest", opts.rate_budget_run, why)))
      return fail_(why.c_str(), folder, 0);
    if (!limits.src_rate_limits.empty() &&
        !(src = client_io::Rate_Budget::shared(opts.rate_budget, "src", opts.rate_budget_run, why)))
      return fail_(why.c_str(), folder, 0);
  }
  folder_ = folder;
  opts_ = opts;
  dest_limiter_ = Rate_Limiter(limits.dest_rate_limits, std::move(dest));
  src_limiter_ = Rate_Limiter(limits.src_rate_limits, std::move(src));
  return true;
}

bool Client_IO_Ex::make_parents_(const std::string& full)
{
  // Every component after the pool folder, up to the image's own folder. A folder that another
  // writer's or a clean-up's removal of empty folders took away meanwhile is made again.
  std::size_t pos = folder_.size() + 1;
  for (int restarts = 0;;) {
    const std::size_t slash = full.find('/', pos);
    if (slash == std::string::npos)
      return true;
    const std::string dir = full.substr(0, slash);
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
      if (errno != ENOENT || ++restarts > 3)
        return fail_("Failed to make the folder", dir, errno);
      pos = folder_.size() + 1;
      continue;
    }
    pos = slash + 1;
  }
}

bool Client_IO_Ex::open(const std::string& path, int mode, std::uint64_t, std::uint64_t)
{
  error_.clear();
  error_code_ = 0;
  if (folder_.empty()) {
    error_ = "not connected to a storage pool";
    return false;
  }
  if (mode_ != 0) {
    error_ = "an image is open already: '" + path_ + "'";
    return false;
  }
  if (!client_io::is_safe_pool_path(path))
    return fail_("Refused image path", path, 0);
  if (mode != OPEN_READ && mode != OPEN_WRITE) {
    error_ = "unknown open mode " + std::to_string(mode);
    return false;
  }
  const std::string full = folder_ + "/" + path;
  stored_size_ = 0;
  sealed_ = false;
  failed_ = false;
  used_ = 0;
  written_ = 0;
  flushed_ = 0;

  if (mode == OPEN_READ) {
    client_io::Unique_Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
      return fail_("Failed to open image", path, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
      return fail_("Failed to inspect image", path, errno);
    if (!S_ISREG(st.st_mode))
      return fail_("Not an image file", path, 0);
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    stored_size_ = static_cast<std::uint64_t>(st.st_size);
    fd_ = std::move(fd);
  } else {
    if (!make_parents_(full))
      return false;
    if (!opts_.overwrite && access(full.c_str(), F_OK) == 0)
      return fail_("Image exists already", path, EEXIST);
    const std::size_t slash = full.rfind('/');
    // An unnamed file first: a writer that is killed leaves nothing in the pool. File systems
    // without O_TMPFILE get a named temporary file instead, which the next run of a killed
    // writer's VM finds by its name (temporary_files). A writer that discards its image may
    // remove the folder just made (it holds no name yet): make it again.
    if (!buf_.ensure(write_buffer_size))
      return fail_("Failed to open image", path, ENOMEM);
    const bool unnamed = !tmpfile_refused();
    temp_.clear();
    int fd = -1;
    int err = 0;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
      if (attempt > 0 && !make_parents_(full))
        return false;
      errno = EOPNOTSUPP;
      if (unnamed)
        fd = ::open(full.substr(0, slash).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0 && errno != ENOENT) {
        std::string tmpl = full.substr(0, slash + 1) + temporary_prefix(full.substr(slash + 1)) + "XXXXXX";
        fd = mkostemp(&tmpl[0], O_CLOEXEC);
        if (fd >= 0)
          temp_ = tmpl;
      }
      err = errno;
      if (fd < 0 && err != ENOENT)
        break;
    }
    if (fd < 0)
      return fail_("Failed to create a temporary image for", path, err);
    fd_.reset(fd);
  }
  path_ = path;
  final_ = full;
  mode_ = mode;
  return true;
}

bool Client_IO_Ex::pace_(Rate_Limiter& limiter, std::uint64_t bytes)
{
  if (limiter.take(bytes, cancelled_))
    return true;
  failed_ = true;
  error_ = "image '" + path_ + "': " + limiter.error_text();
  return false;
}

bool Client_IO_Ex::write_all_(const struct iovec* iov, int count)
{
  std::vector<struct iovec> v(iov, iov + count);
  const std::uint64_t slice = dest_limiter_.slice();
  if (slice == 0)
    return write_iov_(v);
  // Under a limit the bytes go in slices, each paced before it is written.
  std::vector<struct iovec> piece;
  for (std::size_t i = 0; i < v.size();) {
    piece.clear();
    std::uint64_t n = 0;
    while (i < v.size() && n < slice) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(v[i].iov_len, slice - n));
      piece.push_back({v[i].iov_base, take});
      n += take;
      v[i].iov_base = static_cast<char*>(v[i].iov_base) + take;
      v[i].iov_len -= take;
      if (v[i].iov_len == 0)
        ++i;
    }
    if (n == 0)
      continue;
    if (!pace_(dest_limiter_, n) || !write_iov_(piece))
      return false;
  }
  return true;
}

bool Client_IO_Ex::write_iov_(std::vector<struct iovec>& v)
{
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i].iov_len == 0) {
      ++i;
      continue;
    }
    const int n_iov = static_cast<int>(std::min<std::size_t>(v.size() - i, IOV_MAX));
    const ssize_t n = ::writev(fd_.get(), &v[i], n_iov);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      failed_ = true;
      return fail_("Failed to write image", path_, errno);
    }
    written_ += static_cast<std::uint64_t>(n);
    if (written_ - flushed_ >= writeback_step) {
      sync_file_range(fd_.get(), static_cast<off64_t>(flushed_),
                      static_cast<off64_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (i < v.size() && left >= v[i].iov_len) {
      left -= v[i].iov_len;
      ++i;
    }
    if (left > 0) {
      v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
      v[i].iov_len -= left;
    }
  }
  return true;
}

bool Client_IO_Ex::flush_()
{
  if (used_ == 0)
    return true;
  struct iovec one = {buf_.data(), used_};
  used_ = 0;
  return write_all_(&one, 1);
}

bool Client_IO_Ex::write(const struct iovec* iov, int count)
{
  if (mode_ != OPEN_WRITE) {
    error_ = "no image is open for writing";
    return false;
  }
  if (failed_)
    return false;
  if (const int err = platform_test::test_fault(pool_fault_env, "write")) {
    failed_ = true;
    return fail_("Failed to write image", path_, err);
  }
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += iov[i].iov_len;
  if (total >= direct_write_size || total > write_buffer_size - used_) {
    if (!flush_())
      return false;
  }
  if (total >= direct_write_size)
    return write_all_(iov, count);
  for (int i = 0; i < count; ++i) {
    std::memcpy(buf_.data() + used_, iov[i].iov_base, iov[i].iov_len);
    used_ += iov[i].iov_len;
  }
  return true;
}

ssize_t Client_IO_Ex::read_at(void* buf, std::size_t len, std::uint64_t offset)
{
  if (mode_ != OPEN_READ) {
    error_ = "no image is open for reading";
    return -1;
  }
  if (const int err = platform_test::test_fault(pool_fault_env, "read")) {
    fail_("Failed to read image", path_, err);
    return -1;
  }
  // Under a limit the bytes are read in slices, each paced before it is read.
  const std::uint64_t slice = src_limiter_.slice();
  std::size_t got = 0;
  while (got < len) {
    std::size_t want = len - got;
    if (slice != 0) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, slice));
      if (!pace_(src_limiter_, want))
        return -1;
    }
    const ssize_t n = ::pread(fd_.get(), static_cast<char*>(buf) + got, want,
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail_("Failed to read image", path_, errno);
      return -1;
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool Client_IO_Ex::publish_()
{
  if (!flush_())
    return false;
  if (const int err = platform_test::test_fault(pool_fault_env, "close"))
    return fail_("Failed to sync image", path_, err);
  if (fchmod(fd_.get(), 0640) != 0 || fsync(fd_.get()) != 0)
    return fail_("Failed to sync image", path_, errno);
  struct stat st;
  if (fstat(fd_.get(), &st) != 0)
    return fail_("Failed to inspect image", path_, errno);
  // An unnamed image keeps no folder from being removed as empty: its folders may be gone.
  if (temp_.empty() && (!make_parents_(final_) || !name_unnamed_()))
    return false;
  if (fd_.reset() != 0)
    return fail_("Failed to close image", path_, errno);
  if (opts_.overwrite) {
    if (::rename(temp_.c_str(), final_.c_str()) != 0)
      return fail_("Failed to store image", path_, errno);
  } else if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag: a hard link fails just the same when the name is taken.
    if (errno != EINVAL || ::link(temp_.c_str(), final_.c_str()) != 0)
      return fail_("Failed to store image", path_, errno);
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  const int err = sync_folder(final_.substr(0, final_.rfind('/')));
  if (err != 0)
    return fail_("Failed to sync the folder of image", path_, err);
  stored_size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool Client_IO_Ex::name_unnamed_()
{
  // The unnamed file gets a temporary name beside the image, which the rename below replaces.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  const std::size_t slash = final_.rfind('/');
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = final_.substr(0, slash + 1) + temporary_prefix(final_.substr(slash + 1)) +
                             std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      return true;
    }
    if (errno != EEXIST)
      return fail_("Failed to name image", path_, errno);
  }
  return fail_("Failed to name image", path_, EEXIST);
}

void Client_IO_Ex::discard_()
{
  fd_.reset();
  if (!temp_.empty())
    unlink(temp_.c_str());
  temp_.clear();
  prune_empty_folders_(final_);
}

void Client_IO_Ex::prune_empty_folders_(const std::string& full)
{
  // From the image's folder up to, never including, the connected pool folder; rmdir refuses a
  // folder that still holds anything, which ends the walk.
  std::string dir = full.substr(0, full.rfind('/'));
  while (dir.size() > folder_.size() && dir.compare(0, folder_.size() + 1, folder_ + "/") == 0) {
    if (::rmdir(dir.c_str()) != 0)
      return;
    dir.erase(dir.rfind('/'));
  }
}

bool Client_IO_Ex::close()
{
  const int mode = mode_;
  mode_ = 0;
  if (mode == 0)
    return true;
  if (mode == OPEN_READ) {
    fd_.reset();
    return true;
  }
  bool ok = false;
  if (!sealed_ || failed_)
    error_ = "image '" + path_ + "' was not completely written and was discarded";
  else
    ok = publish_();
  if (!ok)
    discard_();
  used_ = 0;
  return ok;
}

bool Client_IO_Ex::remove(const std::string& path)
{
  error_.clear();
  if (folder_.empty()) {
    error_ = "not connected to a storage pool";
    return false;
  }
  if (!client_io::is_safe_pool_path(path))
    return fail_("Refused image path", path, 0);
  const std::string full = folder_ + "/" + path;
  if (unlink(full.c_str()) != 0 && errno != ENOENT)
    return fail_("Failed to remove image", path, errno);
  prune_empty_folders_(full);
  return true;
}

bool Client_IO_Ex::temporary_files(const std::string& path, std::vector<std::string>& names)
{
  error_.clear();
  error_code_ = 0;
  names.clear();
  if (folder_.empty()) {
    error_ = "not connected to a storage pool";
    return false;
  }
  if (!client_io::is_safe_pool_path(path))
    return fail_("Refused image path", path, 0);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string prefix = temporary_prefix(path.substr(slash == std::string::npos ? 0 : slash + 1));
  const std::string full_dir = dir.empty() ? folder_ : folder_ + "/" + path.substr(0, slash);
  // The folder is reached without following a link at its end; one planted there is refused.
  const int dfd = ::open(full_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT)
      return true;
    return fail_("Failed to read the folder of image", path, errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(dfd), &closedir);
  if (!d) {
    const int err = errno;
    ::close(dfd);
    return fail_("Failed to read the folder of image", path, err);
  }
  for (;;) {
    errno = 0;
    const struct dirent* const ent = readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0)
        return fail_("Failed to read the folder of image", path, errno);
      break;
    }
    const std::string name = ent->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !temporary_suffix(name.substr(prefix.size())))
      continue;
    struct stat st;
    if (fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;  // its writer published or discarded it meanwhile
      return fail_("Failed to inspect a temporary file of image", path, errno);
    }
    if (S_ISREG(st.st_mode))
      names.push_back(dir + name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

bool Client_IO_Ex::remove_empty_folder(const std::string& path)
{
  error_.clear();
  error_code_ = 0;
  if (folder_.empty()) {
    error_ = "not connected to a storage pool";
    return false;
  }
  if (!client_io::is_safe_pool_path(path))
    return fail_("Refused folder path", path, 0);
  const std::string full = folder_ + "/" + path;
  if (::rmdir(full.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST)
    return true;
  return fail_("Failed to remove the folder", path, errno);
}
