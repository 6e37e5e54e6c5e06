// The pool's rate limits in real time, printed against the limit asked for:
//   - one image written at --limit-mib, and without a limit;
//   - eight 8 MiB images written one after the other under 4 MiB/s (connections in turn);
//   - a job of 2 VMs x 2 workers: two processes (a servant each), each with two threads writing
//     many small images, all under one job's limit; its total and its slowest and fastest 10 s;
//   - the same job's restore: the two processes read the images back under the source limit.
//
//   bench_rate_limit [--dir folder] [--size-mib 96] [--limit-mib 16] [--job-seconds 30]
//                    [--job-limit-mib 4] [--chunk-kib 256]
#include "platform/client_io/client_io_ex.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Rate_Limits::Entries all_day(std::uint32_t limit)
{
  Rate_Limits::Entries out;
  if (limit != 0)
    out.push_back({0, 86400, limit});
  return out;
}

// Writes one image of `size` bytes in writes of at most 2 MiB; false on failure.
bool write_image(Client_IO_Ex& io, const std::string& name, std::size_t size)
{
  static const std::vector<char> data(2 * MiB, 'r');
  if (!io.open(name, Client_IO::OPEN_WRITE, size, 0))
    return false;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(data.size(), size - done);
    struct iovec v = {const_cast<char*>(data.data()), n};
    if (!io.write(&v, 1))
      return false;
    done += n;
  }
  io.seal();
  return io.close();
}

// Seconds to write `count` images of `size` bytes, each through a connection of its own;
// negative on failure.
double write_images(const std::string& pool, const std::string& prefix, int count,
                    std::size_t size, std::uint32_t limit)
{
  Client_IO_Base::Options opts;
  opts.overwrite = true;
  opts.rate_limits.dest_rate_limits = all_day(limit);
  opts.rate_budget = "bench-" + std::to_string(::getpid());
  opts.rate_budget_run = prefix;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Client_IO_Ex io;
    if (!io.connect(pool, opts) || !write_image(io, prefix + std::to_string(i) + ".img", size)) {
      std::fprintf(stderr, "bench_rate_limit: %s\n", io.error_text());
      return -1;
    }
  }
  return seconds_since(start);
}

void print_rate(const char* what, double bytes, double seconds, std::uint32_t limit)
{
  const double rate = bytes / seconds / MiB;
  if (limit == 0)
    std::printf("%-44s %8.1f MiB in %6.2f s: %8.1f MiB/s (no limit)\n", what, bytes / MiB, seconds, rate);
  else
    std::printf("%-44s %8.1f MiB in %6.2f s: %8.2f MiB/s, %6.1f%% of the limit %.2f MiB/s\n", what,
                bytes / MiB, seconds, rate, 100.0 * rate * MiB / limit,
                static_cast<double>(limit) / MiB);
}

// One servant of the job: two workers, each writing (or reading back) its share of the images;
// every finished image is logged as "microseconds bytes" (since `epoch`) into `log`.
int run_servant(const std::string& pool, int vm, int images_per_worker, std::size_t chunk,
                std::uint32_t limit, bool read, const std::string& run, const std::string& log,
                Clock::time_point epoch)
{
  Client_IO_Base::Options opts;
  opts.overwrite = true;
  (read ? opts.rate_limits.src_rate_limits : opts.rate_limits.dest_rate_limits) = all_day(limit);
  opts.rate_budget = "bench-job";
  opts.rate_budget_run = run;
  std::vector<std::vector<std::pair<long long, std::size_t>>> done(2);
  std::vector<int> failed(2, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([&, w] {
      std::vector<char> back(chunk);
      for (int i = 0; i < images_per_worker && failed[w] == 0; ++i) {
        // A connection per image, as a chunk (or its retry) gets.
        Client_IO_Ex io;
        const std::string name = "vm" + std::to_string(vm) + "/w" + std::to_string(w) + "/" +
                                 std::to_string(i) + ".img";
        bool ok = io.connect(pool, opts);
        if (ok && !read)
          ok = write_image(io, name, chunk);
        if (ok && read)
          ok = io.open(name, Client_IO::OPEN_READ, 0, 0) &&
               io.read_at(back.data(), back.size(), 0) > 0 && io.close();
        if (!ok) {
          std::fprintf(stderr, "bench_rate_limit: %s\n", io.error_text());
          failed[w] = 1;
          break;
        }
        done[w].emplace_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count(),
            read ? io.stored_size() : chunk);
      }
    });
  for (std::thread& t : workers)
    t.join();
  std::ofstream out(log);
  for (const auto& d : done)
    for (const auto& e : d)
      out << e.first << " " << e.second << "\n";
  return failed[0] + failed[1] == 0 && out ? 0 : 1;
}

// Runs the job's two servants as processes and prints its rate and its 10 s extremes.
bool run_job(const std::string& pool, const std::string& dir, int images_per_worker,
             std::size_t chunk, std::uint32_t limit, bool read)
{
  const std::string run = (read ? "restore-" : "backup-") + std::to_string(::getpid());
  const Clock::time_point epoch = Clock::now();
  std::vector<pid_t> pids;
  for (int vm = 0; vm < 2; ++vm) {
    const pid_t pid = ::fork();
    if (pid < 0)
      return false;
    if (pid == 0)
      ::_exit(run_servant(pool, vm, images_per_worker, chunk, limit, read, run,
                          dir + "/log" + std::to_string(vm), epoch));
    pids.push_back(pid);
  }
  bool ok = true;
  for (const pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  const double seconds = seconds_since(epoch);
  if (!ok)
    return false;
  std::vector<std::pair<long long, std::size_t>> events;
  for (int vm = 0; vm < 2; ++vm) {
    std::ifstream in(dir + "/log" + std::to_string(vm));
    long long t = 0;
    std::size_t n = 0;
    while (in >> t >> n)
      events.emplace_back(t, n);
    ::unlink((dir + "/log" + std::to_string(vm)).c_str());
  }
  std::sort(events.begin(), events.end());
  double total = 0;
  for (const auto& e : events)
    total += static_cast<double>(e.second);
  print_rate(read ? "restore, 2 VMs x 2 workers (reads)" : "backup, 2 VMs x 2 workers (writes)",
             total, seconds, limit);
  // Bytes finished in every 10 s window that starts at an image's end, until the job's end.
  const long long window = 10000000;
  double lo = -1, hi = -1;
  for (std::size_t i = 0, j = 0; i < events.size(); ++i) {
    if (events[i].first + window > events.back().first)
      break;
    double bytes = 0;
    for (j = i + 1; j < events.size() && events[j].first <= events[i].first + window; ++j)
      bytes += static_cast<double>(events[j].second);
    const double pct = 100.0 * bytes / 10.0 / limit;
    lo = lo < 0 ? pct : std::min(lo, pct);
    hi = std::max(hi, pct);
  }
  if (lo >= 0)
    std::printf("%-44s slowest %.1f%%, fastest %.1f%% of the limit\n", "  any 10 s of it:", lo, hi);
  return true;
}

} // namespace

int main(int argc, char* argv[])
{
  std::string dir = "/tmp";
  std::size_t size_mib = 96;
  std::size_t limit_mib = 16;
  std::size_t job_seconds = 30;
  std::size_t chunk_kib = 256;
  std::size_t job_limit_mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::size_t n = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--size-mib") == 0)
      size_mib = n;
    else if (std::strcmp(argv[i], "--limit-mib") == 0)
      limit_mib = n;
    else if (std::strcmp(argv[i], "--job-seconds") == 0)
      job_seconds = n;
    else if (std::strcmp(argv[i], "--chunk-kib") == 0)
      chunk_kib = n;
    else if (std::strcmp(argv[i], "--job-limit-mib") == 0)
      job_limit_mib = n;
  }
  if (size_mib == 0 || limit_mib == 0 || limit_mib > 4095 || job_seconds == 0 || chunk_kib == 0 ||
      job_limit_mib == 0 || job_limit_mib > 4095) {
    std::fprintf(stderr, "usage: bench_rate_limit [--dir folder] [--size-mib N] [--limit-mib 1..4095] "
                         "[--job-seconds N] [--job-limit-mib 1..4095] [--chunk-kib N]\n");
    return 2;
  }
  const std::string work = dir + "/bench_rate_limit." + std::to_string(::getpid());
  const std::string pool = work + "/pool";
  if (::mkdir(work.c_str(), 0750) != 0 || ::mkdir(pool.c_str(), 0750) != 0) {
    std::perror("bench_rate_limit: mkdir");
    return 1;
  }
  // The job's shared budgets live in the agent's state folder: a scratch one, unless given.
  if (std::getenv("FC_ROOT_DIR") == nullptr)
    ::setenv("FC_ROOT_DIR", work.c_str(), 1);

  const std::uint32_t limit = static_cast<std::uint32_t>(limit_mib * MiB);
  bool ok = true;
  const double one = write_images(pool, "one-", 1, size_mib * MiB, limit);
  const double free_run = write_images(pool, "free-", 1, size_mib * MiB, 0);
  const double in_turn = write_images(pool, "turn-", 8, 8 * MiB, 4 * MiB);
  ok = one > 0 && free_run > 0 && in_turn > 0;
  if (ok) {
    print_rate("one image", static_cast<double>(size_mib * MiB), one, limit);
    print_rate("one image", static_cast<double>(size_mib * MiB), free_run, 0);
    print_rate("eight 8 MiB images in turn", 64.0 * MiB, in_turn, 4 * MiB);
  }
  const std::size_t chunk = chunk_kib << 10;
  const std::uint32_t job_limit = static_cast<std::uint32_t>(job_limit_mib * MiB);
  const int per_worker =
      static_cast<int>(std::max<std::size_t>(1, job_seconds * job_limit / chunk / 4));
  ok = ok && run_job(pool, work, per_worker, chunk, job_limit, false);
  ok = ok && run_job(pool, work, per_worker, chunk, job_limit, true);
  const std::string cleanup = "rm -rf '" + work + "'";
  if (std::system(cleanup.c_str()) != 0)
    std::fprintf(stderr, "bench_rate_limit: could not remove %s\n", work.c_str());
  return ok ? 0 : 1;
}
