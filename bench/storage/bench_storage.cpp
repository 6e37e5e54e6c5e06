// Chunk image throughput against synced copies of the same bytes on the same file system: an
// ordinary `dd bs=2M conv=fsync`, and a plain copy that starts writeback every 16 MiB as the
// image writer does. Every writer reads a source that was synced and evicted from the page
// cache just before; every reader reads a file evicted after it was written. Each measurement
// runs in a child process of its own so that its peak memory is its own. Figures are the
// median of the rounds in MiB/s, with the slowest and fastest round. Run through
// bench/storage/run.sh.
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

std::uint64_t mix(std::uint64_t x)
{
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 32);
}

// 64 KiB of prose-like text: words drawn from a vocabulary with skewed frequencies, numbers,
// punctuation and line breaks, different in every stretch (compresses like text, not like one
// repeated sentence).
void text_stretch(char* p, std::uint64_t stretch)
{
  static const char* const words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
      "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "disk",
      "volume", "backup", "snapshot", "restore", "server", "network", "block", "storage",
      "cluster", "host", "system", "data", "file", "process", "memory", "thread", "queue",
      "request", "response", "error", "timeout", "connection", "transfer", "protocol", "image",
      "configuration", "administrator", "performance", "throughput", "latency", "replication",
      "consistency", "journal", "partition", "controller", "firmware", "kernel", "daemon",
      "schedule", "retention", "policy", "archive", "checksum", "compression", "encryption",
      "certificate", "database", "transaction", "index", "record", "report", "customer",
      "invoice", "payment", "account", "address", "company", "department", "meeting", "project",
      "quarter", "revenue", "budget", "contract", "delivery", "product", "service", "support"};
  constexpr std::size_t n_words = sizeof words / sizeof words[0];
  std::uint64_t state = mix(stretch + 0x5DEECE66Dull);
  std::size_t i = 0, line = 0;
  bool capital = true;
  while (i < 65536) {
    state = mix(state);
    // Small indices far more often: a rough Zipf shape.
    const std::size_t w = static_cast<std::size_t>((state % n_words) * ((state >> 16) % n_words) / n_words);
    char word[32];
    int len;
    if ((state >> 40) % 23 == 0)
      len = std::snprintf(word, sizeof word, "%u", static_cast<unsigned>((state >> 8) % 100000));
    else
      len = std::snprintf(word, sizeof word, "%s", words[w]);
    if (capital && word[0] >= 'a' && word[0] <= 'z')
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    capital = false;
    for (int k = 0; k < len && i < 65536; ++k)
      p[i++] = word[k];
    line += static_cast<std::size_t>(len) + 1;
    const unsigned r = static_cast<unsigned>((state >> 48) % 16);
    if (i < 65536 && r == 0) {
      p[i++] = '.';
      capital = true;
    } else if (i < 65536 && r == 1) {
      p[i++] = ',';
    }
    if (i < 65536)
      p[i++] = line > 72 ? '\n' : ' ';
    if (line > 72)
      line = 0;
  }
}

// The bytes of a made-up disk: a third zeros, a third text, a third noise, in 64 KiB stretches.
// Whole stretches only: n and off are multiples of 64 KiB.
void fill(char* p, std::size_t n, std::uint64_t off)
{
  for (std::size_t s = 0; s < n; s += 65536) {
    const std::uint64_t stretch = (off + s) >> 16;
    char* const q = p + s;
    switch (stretch % 3) {
    case 0:
      std::memset(q, 0, 65536);
      break;
    case 1:
      text_stretch(q, stretch);
      break;
    default:
      for (std::size_t i = 0; i < 65536; i += 8) {
        const std::uint64_t x = mix((off + s + i) * 0x9E3779B97F4A7C15ull);
        std::memcpy(q + i, &x, 8);
      }
      break;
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

// An ordinary synced copy: dd in 2 MiB units with conv=fsync.
bool dd_copy(const std::string& from, const std::string& to)
{
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string in = "if=" + from, out = "of=" + to;
    execlp("dd", "dd", in.c_str(), out.c_str(), "bs=2M", "conv=fsync", "status=none",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Read and write in 2 MiB units, start writeback every 16 MiB as the image writer does, then
// fsync.
bool plain_copy(const std::string& from, const std::string& to)
{
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (in < 0 || out < 0)
    return false;
  std::vector<char> buf(read_unit);
  std::uint64_t written = 0, flushed = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0)
      return false;
    if (n == 0)
      break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
      return false;
    written += static_cast<std::uint64_t>(n);
    if (written - flushed >= 16 * MiB) {
      sync_file_range(out, static_cast<off64_t>(flushed), static_cast<off64_t>(written - flushed),
                      SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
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

double mib_s(std::uint64_t bytes, double seconds)
{
  return seconds > 0 ? bytes / double(MiB) / seconds : 0;
}

// The median round, with the rate of the slowest and fastest beside it.
struct Summary {
  double median = 0, slowest = 0, fastest = 0;
  long peak_kib = 0;
  bool ok = true;
};

Summary summarise(const std::vector<Result>& rounds, std::uint64_t bytes)
{
  Summary s;
  std::vector<double> t;
  for (const Result& r : rounds) {
    t.push_back(r.seconds);
    s.peak_kib = std::max(s.peak_kib, r.peak_kib);
    s.ok = s.ok && r.ok;
  }
  std::sort(t.begin(), t.end());
  if (t.empty())
    return s;
  s.median = mib_s(bytes, t[t.size() / 2]);
  s.slowest = mib_s(bytes, t.back());
  s.fastest = mib_s(bytes, t.front());
  return s;
}

void row(const char* what, const Summary& r, double base, std::uint64_t stored)
{
  std::printf("%-26s %8.1f MiB/s (%6.1f - %6.1f)  %5.2f x %s  peak %6.1f MiB  stored %7.1f MiB%s\n",
              what, r.median, r.slowest, r.fastest, base > 0 ? r.median / base : 0,
              "dd", r.peak_kib / 1024.0, stored / double(MiB), r.ok ? "" : "  FAILED");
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
  std::printf("%.0f MiB of disk data (a third each zeros, varied text, noise) in %s\n",
              size / double(MiB), work.c_str());
  if (!make_source(source, size)) {
    std::perror("source");
    return 1;
  }

  // The variants, measured in turn for a few rounds. Before every write the source is synced
  // and evicted, so that each writer also reads it from the disk; before every read the file
  // read is evicted. The median counts: the virtual disks these runs usually see vary a lot
  // from one second to the next, and the spread is shown.
  struct Variant {
    std::string name;
    std::string file;  // what it writes and reads back
    std::function<bool()> write;
    std::function<bool()> read;
    std::vector<Result> writes, reads;
  };
  std::vector<Variant> vs;
  const std::string dd_file = work + "/dd";
  vs.push_back({"dd bs=2M conv=fsync", dd_file, [&] { return dd_copy(source, dd_file); },
                [&] { return plain_read(dd_file); }, {}, {}});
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
      drop_cache(source);
      const Result w = measure(v.write);
      drop_cache(v.file);
      const Result r = measure(v.read);
      ok = ok && w.ok && r.ok;
      if (verbose)
        std::fprintf(stderr, "round %d %-24s write %.2fs read %.2fs\n", round, v.name.c_str(),
                     w.seconds, r.seconds);
      v.writes.push_back(w);
      v.reads.push_back(r);
    }
  }
  std::printf("-- write (source read cold, result synced): median of %d rounds (slowest - fastest)\n",
              rounds);
  const double base_w = summarise(vs[0].writes, size).median;
  for (const Variant& v : vs)
    row(v.name.c_str(), summarise(v.writes, size), base_w, file_size(v.file));
  std::printf("-- read (file read cold): median of %d rounds (slowest - fastest)\n", rounds);
  const double base_r = summarise(vs[0].reads, size).median;
  for (const Variant& v : vs)
    row(v.name.c_str(), summarise(v.reads, size), base_r, file_size(v.file));
  for (const Variant& v : vs)
    unlink(v.file.c_str());
  unlink(source.c_str());
  rmdir(pool.c_str());
  rmdir(work.c_str());
  return ok ? 0 : 1;
}
