/*
 * Low-level helpers behind the block reader and writer: they open with optional O_DIRECT and
 * read-ahead advice, do positioned reads and writes that loop until the whole count has moved,
 * find the size of a file or block device, hand out page-aligned buffers and drop written pages
 * from the cache.
 */
#include "platform/runtime/fixed_block_file.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fixed_block_file {

int open_file(const char* path, int flags, mode_t mode, bool direct, const File_Options& opts,
              bool for_reading)
{
  // An empty or null path fails the way a missing file would, without calling open.
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (direct)
    flags |= O_DIRECT;
  const int fd = ::open(path, flags, mode);
  if (fd < 0)
    return -1;
  // Only readers get advice: sequential when read_ahead is set, random otherwise. Its result is
  // not checked.
  if (for_reading)
    ::posix_fadvise(fd, 0, 0, opts.read_ahead ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  return fd;
}

ssize_t read_fully(int fd, void* buf, std::size_t n, off64_t offset)
{
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread64(fd, static_cast<char*>(buf) + done, n - done,
                                offset + static_cast<off64_t>(done));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    // At end of file the count read so far is returned, so the last block reads as fewer bytes
    // rather than as an error.
    if (r == 0)
      break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_fully(int fd, const void* buf, std::size_t n, off64_t offset)
{
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite64(fd, static_cast<const char*>(buf) + done, n - done,
                                 offset + static_cast<off64_t>(done));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    // A write that moves no bytes would loop forever, so it is reported as EIO instead.
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

off64_t file_size(int fd)
{
  struct stat64 st;
  if (::fstat64(fd, &st) != 0)
    return -1;
  // The size of a block device is asked of the kernel with BLKGETSIZE64 rather than taken from
  // st_size.
  if (S_ISBLK(st.st_mode)) {
    unsigned long long bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
      return -1;
    return static_cast<off64_t>(bytes);
  }
  return st.st_size;
}

void* aligned_alloc_bytes(std::size_t n)
{
  void* p = nullptr;
  // The 4096-byte alignment meets O_DIRECT's buffer alignment, so one buffer serves both direct
  // and cached files.
  if (::posix_memalign(&p, 4096, n) != 0)
    return nullptr;
  return p;
}

void aligned_free(void* p)
{
  std::free(p);
}

void drop_cache(int fd, off64_t offset, off64_t n)
{
  ::posix_fadvise(fd, offset, n, POSIX_FADV_DONTNEED);
}

} // namespace fixed_block_file
