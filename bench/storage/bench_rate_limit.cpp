// The pool's destination rate limit in real time: writes an image through Client_IO_Ex with a
// limit, then without one, and prints the rate reached against the limit asked for.
//
//   bench_rate_limit [--dir folder] [--size-mib 64] [--limit-mib 16]
#include "platform/client_io/client_io_ex.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;

// Seconds to write `size` bytes in 2 MiB writes; negative on failure.
double write_image(const std::string& pool, const std::string& name, std::size_t size,
                   std::uint32_t limit)
{
  Client_IO_Base::Options opts;
  opts.overwrite = true;
  if (limit != 0) {
    Rate_Control_Entry e;
    e.start_time = 0;
    e.end_time = 86400;
    e.max_bytes_per_second = limit;
    opts.rate_limits.dest_rate_limits.push_back(e);
  }
  Client_IO_Ex io;
  if (!io.connect(pool, opts) || !io.open(name, Client_IO::OPEN_WRITE, size, 0)) {
    std::fprintf(stderr, "bench_rate_limit: %s\n", io.error_text());
    return -1;
  }
  std::vector<char> data(2 * MiB, 'r');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < size; done += data.size()) {
    struct iovec v = {data.data(), data.size()};
    if (!io.write(&v, 1)) {
      std::fprintf(stderr, "bench_rate_limit: %s\n", io.error_text());
      return -1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  io.close();  // never sealed: the image goes
  return s;
}

} // namespace

int main(int argc, char* argv[])
{
  std::string dir = "/tmp";
  std::size_t size_mib = 64;
  std::size_t limit_mib = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--size-mib") == 0)
      size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--limit-mib") == 0)
      limit_mib = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (size_mib == 0 || limit_mib == 0 || limit_mib > 4095) {
    std::fprintf(stderr, "usage: bench_rate_limit [--dir folder] [--size-mib N] [--limit-mib 1..4095]\n");
    return 2;
  }
  const std::string pool = dir + "/bench_rate_limit." + std::to_string(::getpid());
  if (::mkdir(pool.c_str(), 0750) != 0) {
    std::perror("bench_rate_limit: mkdir");
    return 1;
  }
  const std::uint32_t limit = static_cast<std::uint32_t>(limit_mib * MiB);
  const double limited = write_image(pool, "limited.img", size_mib * MiB, limit);
  const double free_run = write_image(pool, "free.img", size_mib * MiB, 0);
  ::rmdir(pool.c_str());
  if (limited < 0 || free_run < 0)
    return 1;
  // The bucket lets one second of bytes pass at once; the rest goes at the limit.
  const double sustained =
      size_mib > limit_mib ? static_cast<double>(size_mib - limit_mib) / limited : 0;
  std::printf("limit %zu MiB/s: %zu MiB in %.2f s, sustained %.2f MiB/s (%.1f%% of the limit) "
              "after the first second's %zu MiB\n",
              limit_mib, size_mib, limited, sustained,
              100.0 * sustained / static_cast<double>(limit_mib), limit_mib);
  std::printf("no limit: %.1f MiB/s\n", static_cast<double>(size_mib) / free_run);
  return 0;
}
