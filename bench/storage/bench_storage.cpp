// Chunk image throughput against a plain synced copy of the same bytes on the same file
// system. Each measurement runs in a child process of its own so that its peak memory is its
// own. Run through bench/storage/run.sh.
//
//   bench_storage [--dir folder] [--size bytes] [--levels 1,3] [--rounds 3]
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/client_io/image_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t read_unit = 2 * MiB;  // what a servant's disk reader hands over at once

struct Result {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// The bytes of a made-up disk: a third zeros, a third text, a third noise, in 64 KiB stretches.
void fill(char* p, std::size_t n, std::uint64_t off)
{
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t o = off + i;
    const std::uint64_t region = (o >> 16) % 3;
    if (region == 0) {
      p[i] = 0;
    } else if (region == 1) {
      p[i] = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. "[o % 57];
    } else {
      std::uint64_t x = (o >> 3) * 0x9E3779B97F4A7C15ull;
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      p[i] = static_cast<char>(x >> (8 * (o & 7)));
    }
  }
}

void drop_cache(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Runs fn in a child; its time and peak memory.
Result measure(const std::function<bool()>& fn)
{
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0)
    _exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
    return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool make_source(const std::string& path, std::uint64_t size)
{
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0)
    return false;
  std::vector<char> buf(read_unit);
  for (std::uint64_t off = 0; off < size; off += buf.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    fill(buf.data(), n, off);
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n))
      return false;
  }
  return fsync(fd) == 0 && ::close(fd) == 0;
}

// dd-like: read and write in 2 MiB units, then fsync.
bool plain_copy(const std::string& from, const std::string& to)
{
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (in < 0 || out < 0)
    return false;
  std::vector<char> buf(read_unit);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0)
      return false;
    if (n == 0)
      break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
      return false;
  }
  return fsync(out) == 0 && ::close(out) == 0 && ::close(in) == 0;
}

bool plain_read(const std::string& path)
{
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(read_unit);
  volatile char sink = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0)
      return false;
    if (n == 0)
      break;
    sink = sink ^ buf[0];
  }
  return ::close(in) == 0;
}

bool image_write(const std::string& pool, const std::string& name, const std::string& source,
                 std::uint64_t size, Compression_Method method, int level)
{
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  Client_IO_Ex io;
  Client_IO_Base::Options o;
  o.overwrite = true;
  o.compression_method = method;
  o.compression_level = level;
  if (!io.connect(pool, o) || !io.open(name, Client_IO::OPEN_WRITE, 0, 0))
    return false;
  static const unsigned char uuid[16] = {1, 2, 3};
  Image_Block_Writer w(&io);
  std::vector<char> buf(read_unit);
  w.add_block(0, size);
  const bool ok =
      w.init(512, 2 * MiB, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0) &&
      w.write_blocks(nullptr, [&](void*& out, std::uint32_t len, std::int64_t off) -> ssize_t {
        const std::size_t n = std::min<std::size_t>(len, buf.size());
        const ssize_t r = ::pread(in, buf.data(), n, off);
        out = buf.data();
        return r;
      });
  if (!ok || !io.close()) {
    std::fprintf(stderr, "image write failed: %s\n", io.error_text());
    return false;
  }
  ::close(in);
  return true;
}

bool image_read(const std::string& pool, const std::string& name)
{
  Client_IO_Ex io;
  if (!io.connect(pool, Client_IO_Base::Options()) || !io.open(name, Client_IO::OPEN_READ, 0, 0))
    return false;
  volatile char sink = 0;
  const bool ok = Image_Block_Reader::read_blocks_align(
      io, [&](const char* b, std::uint64_t, std::int64_t) { sink = sink ^ b[0]; return true; },
      16 * MiB);
  if (!ok)
    std::fprintf(stderr, "image read failed: %s\n", io.error_text());
  return ok && io.close();
}

std::uint64_t file_size(const std::string& p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void row(const char* what, const Result& r, std::uint64_t bytes, double base, std::uint64_t stored)
{
  const double mbs = r.ok && r.seconds > 0 ? bytes / r.seconds / 1e6 : 0;
  std::printf("%-28s %9.1f MB/s  %6.2f x plain  peak %6.1f MiB  stored %7.1f MiB%s\n", what, mbs,
              base > 0 ? mbs / base : 0, r.peak_kib / 1024.0, stored / double(MiB),
              r.ok ? "" : "  FAILED");
}

} // namespace

int main(int argc, char** argv)
{
  std::string dir = ".";
  std::uint64_t size = 1ull << 30;
  std::vector<int> levels = {1};
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir"))
      dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--size"))
      size = std::strtoull(argv[i + 1], nullptr, 0);
    else if (!std::strcmp(argv[i], "--levels")) {
      levels.clear();
      for (char* p = argv[i + 1]; *p != '\0';) {
        levels.push_back(static_cast<int>(std::strtol(p, &p, 10)));
        if (*p == ',')
          ++p;
      }
    }
  }
  const std::string work = dir + "/bench-storage." + std::to_string(getpid());
  const std::string pool = work + "/pool";
  if (mkdir(work.c_str(), 0750) != 0 || mkdir(pool.c_str(), 0750) != 0) {
    std::perror("mkdir");
    return 1;
  }
  const std::string source = work + "/source";
  const std::string copy = work + "/copy";
  std::printf("%.0f MiB of disk data (a third each zeros, text, noise) in %s\n", size / double(MiB),
              work.c_str());
  if (!make_source(source, size)) {
    std::perror("source");
    return 1;
  }
  // Warm the source into the page cache so that every writer reads it at the same speed.
  plain_read(source);

  // The variants, measured in turn for a few rounds; the best round of each counts, since the
  // virtual disks these runs usually see vary a lot from one second to the next.
  struct Variant {
    std::string name;
    std::string file;  // what it writes and reads back
    std::function<bool()> write;
    std::function<bool()> read;
    Result best_w, best_r;
  };
  std::vector<Variant> vs;
  vs.push_back({"plain copy", copy, [&] { return plain_copy(source, copy); },
                [&] { return plain_read(copy); }, {}, {}});
  vs.push_back({"image, stored", pool + "/stored", [&] { return image_write(pool, "stored", source, size, COMPR_NONE, 0); },
                [&] { return image_read(pool, "stored"); }, {}, {}});
  for (int level : levels) {
    const std::string name = "zstd" + std::to_string(level);
    vs.push_back({"image, zstd level " + std::to_string(level), pool + "/" + name,
                  [&, name, level] { return image_write(pool, name, source, size, COMPR_ZSTD, level); },
                  [&, name] { return image_read(pool, name); }, {}, {}});
  }
  const bool verbose = getenv("BENCH_VERBOSE") != nullptr;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with another variant, so that none always follows the same one.
    for (std::size_t k = 0; k < vs.size(); ++k) {
      Variant& v = vs[(k + round) % vs.size()];
      const Result w = measure(v.write);
      drop_cache(v.file);
      const Result r = measure(v.read);
      ok = ok && w.ok && r.ok;
      if (verbose)
        std::fprintf(stderr, "round %d %-24s write %.2fs read %.2fs\n", round, v.name.c_str(),
                     w.seconds, r.seconds);
      const long peak_w = std::max(v.best_w.peak_kib, w.peak_kib);
      const long peak_r = std::max(v.best_r.peak_kib, r.peak_kib);
      if (round == 0 || w.seconds < v.best_w.seconds)
        v.best_w = w;
      if (round == 0 || r.seconds < v.best_r.seconds)
        v.best_r = r;
      v.best_w.peak_kib = peak_w;
      v.best_r.peak_kib = peak_r;
    }
  }
  std::printf("-- write (source in the page cache, result synced), best of %d\n", rounds);
  const double base_w = size / vs[0].best_w.seconds / 1e6;
  for (const Variant& v : vs)
    row(v.name.c_str(), v.best_w, size, base_w, file_size(v.file));
  std::printf("-- read (file dropped from the page cache first), best of %d\n", rounds);
  const double base_r = size / vs[0].best_r.seconds / 1e6;
  for (const Variant& v : vs)
    row(v.name.c_str(), v.best_r, size, base_r, file_size(v.file));
  for (const Variant& v : vs)
    unlink(v.file.c_str());
  unlink(source.c_str());
  rmdir(pool.c_str());
  rmdir(work.c_str());
  return ok ? 0 : 1;
}
