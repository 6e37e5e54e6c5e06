/*
 * Builds fixed byte patterns for a disk and checks a full read-back of that disk. disk_patches
 * places seeded blocks according to the disk's size. read_and_compare reads the disk through the
 * client one unit at a time and compares each unit with the same range of the simulator's file. It
 * then compares the unit with every patch it overlaps and stops at the first mismatch, with an
 * error that names the absolute offset.
 */
#include "testbed/demo/disk_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace demo {

namespace {

// The file descriptor, closed on every way out.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Each byte takes three shift-and-xor steps and keeps the low byte, so one seed always yields the
// same bytes.
std::string seeded_bytes(size_t n, uint32_t seed)
{
  std::string out(n, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

bool pread_all(int fd, char* buf, size_t n, uint64_t offset)
{
  size_t done = 0;
  // pread may return fewer bytes than asked, so this loops. EINTR retries, while an error or an
  // early end of file (r == 0) gives false.
  while (done < n) {
    ssize_t const r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The first differing offset of two buffers of length n, or n.
size_t first_difference(const char* a, const char* b, size_t n)
{
  // memcmp settles the common equal case, and only a mismatch pays for the byte-wise search.
  if (std::memcmp(a, b, n) == 0)
    return n;
  return static_cast<size_t>(std::mismatch(a, a + n, b).first - a);
}

} // namespace

std::vector<Patch> disk_patches(uint64_t disk_size)
{
  // For an 8 MiB disk: 65536 bytes at 1048579, 8192 bytes at 4193304 (across 4 MiB), and 4096
  // bytes at 8384512. A disk of at least 4096 bytes but under 2 MiB gets only the last one.
  const uint64_t mib = 1 << 20;
  std::vector<Patch> out;
  if (disk_size >= 2 * mib)
    out.push_back({mib + 3, seeded_bytes(65536, 0x1234567)});
  if (disk_size >= 8 * mib)
    out.push_back({disk_size / 2 - 1000, seeded_bytes(8192, 0x89abcdef)});
  if (disk_size >= 4096)
    out.push_back({disk_size - 4096, seeded_bytes(4096, 0x2468ace)});
  return out;
}

bool read_and_compare(fusioncompute::FusionCompute_Client& client, uint64_t disk_size,
                      size_t read_unit, const std::string& file,
                      const std::vector<Patch>& patches, Read_Stats& stats, std::string& error)
{
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    error = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  // A file of another size would leave bytes uncompared, or make pread_all fail past its end.
  if (static_cast<uint64_t>(st.st_size) != disk_size) {
    error = file + " holds " + std::to_string(st.st_size) + " bytes, the disk " +
            std::to_string(disk_size);
    return false;
  }
  std::vector<char> got(read_unit);
  std::vector<char> want(read_unit);
  for (uint64_t off = 0; off < disk_size; off += read_unit) {
    // The last unit may be short: a 10 MiB disk read in 4 MiB units reads 4, 4, then 2 MiB.
    size_t const n = static_cast<size_t>(std::min<uint64_t>(read_unit, disk_size - off));
    auto const t0 = std::chrono::steady_clock::now();
    ssize_t const r = client.read_disk(got.data(), off, n);
    stats.read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != static_cast<ssize_t>(n)) {
      error = "read_disk at offset " + std::to_string(off) + " returned " + std::to_string(r) +
              " for " + std::to_string(n) + " bytes";
      return false;
    }
    stats.bytes += n;
    if (!pread_all(fd.get(), want.data(), n, off)) {
      error = "cannot read " + file + " at offset " + std::to_string(off);
      return false;
    }
    size_t const d = first_difference(got.data(), want.data(), n);
    if (d != n) {
      error = "the disk differs from " + file + " at offset " + std::to_string(off + d);
      return false;
    }
    // The file could itself be wrong (say, the pattern never reached it): check the pattern too.
    for (const Patch& p : patches) {
      // [lo, hi) is where this unit and the patch overlap. For example, the unit [4 MiB, 8 MiB)
      // and the 8 MiB disk's middle patch give [4194304, 4201496).
      uint64_t const lo = std::max(off, p.offset);
      uint64_t const hi = std::min<uint64_t>(off + n, p.offset + p.bytes.size());
      if (lo >= hi)
        continue;
      size_t const len = static_cast<size_t>(hi - lo);
      size_t const pd = first_difference(got.data() + (lo - off), p.bytes.data() + (lo - p.offset), len);
      if (pd != len) {
        error = "the pattern written at offset " + std::to_string(p.offset) +
                " is not on the disk at offset " + std::to_string(lo + pd);
        return false;
      }
    }
  }
  return true;
}

} // namespace demo
