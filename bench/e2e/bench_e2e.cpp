// End to end: one VM with one NFS disk holding a VM-like image (a third random, a third text, a
// third zeros), backed up in full through `agent_host run-job` and its starter servant, then
// incrementally after 5 changed 2 MiB blocks, then restored into a new VM by a restore job; the
// restored disk must hash like the source. Beside it, on the same image file: restic and borg
// (init, full, the same 5 blocks, incremental, restore), `zstd -1 -T0` and a synced copy.
// Prints MiB/s of every step, the bytes each tool stored for the incremental and the targets.
#include "platform/catalog/catalog_db.h"
#include "testbed/demo/agent_jobs.h"
#include "testbed/demo/chain_proof.h"
#include "testbed/fixtures/log_capture.h"
#include "testbed/world/world.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t BLOCK = 2 * MIB;
// Also drives the incremental-stored target: 5 blocks of 2 MiB are the 10 MiB that report_
// compares against.
constexpr int CHANGED_BLOCKS = 5;
const char* const VM_ID = "i-00000001";
const char* const VM_NAME = "bench-vm";
const char* const VM_UUID = "5c1d0e2a-0000-4000-8000-0000000000e2";
const char* const DISK_ID = "vol-bench";

// main clamps size_gib, channels and workers to at least 1, so workers stays 0 only when --workers
// is not given.
struct Options {
  int size_gib = 1;
  std::string dir = "/var/tmp";
  std::string log_dir;  // the agent jobs' and tools' logs are copied there
  int channels = 4;
  int workers = 0;  // "parallel_workers_per_disk" of the backup jobs; 0: the job's default
};

// Closes the descriptor on every return path of the file helpers below. Copying is deleted so that
// no descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so the result is one shell
// word. For example, it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the file in 8 MiB chunks and writes the digest as lowercase hex, 64 characters for
// SHA-256. Returns false on any open, read or digest failure; hex is cleared only after finalising
// succeeds.
bool sha256_file(const std::string& path, std::string& hex)
{
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (f.fd < 0 || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return false;
  std::vector<char> buf(8 * MIB);
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0)
      return false;
    // A zero-byte read is end of file, so the whole file has been fed to the digest.
    if (n == 0)
      break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      return false;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return false;
  // Each digest byte gives two characters, high nibble first; for example, 0xa7 gives "a7".
  static const char digits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return true;
}

// Bytes of every file below dir (apparent sizes): what a tool keeps in its repository.
std::uint64_t tree_bytes(const std::string& dir)
{
  std::uint64_t total = 0;
  std::error_code ec;
  // Any error ends the walk with the total counted so far, and a missing directory gives 0.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec))
      total += it->file_size(ec);
  return total;
}

// The image: the first third random, the second text like logs and configuration files, the
// last third zeros (a hole, as an unallocated range of a VM disk). Seeded: every run the same.
bool make_image(const std::string& path, std::uint64_t size)
{
  // ftruncate sets the full size first. The last third is never written, so it stays a hole that
  // reads as zeros.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.fd < 0 || ::ftruncate(f.fd, static_cast<off_t>(size)) != 0)
    return false;
  std::mt19937_64 gen(42);
  // Eighteen entries, which matches the % 18 used below.
  static const char* const words[] = {"backup", "volume", "snapshot", "kernel", "the", "of",
                                      "libc.so.6", "/usr/lib/x86_64", "ERROR", "INFO", "0x7f3a",
                                      "config", "user", "session", "and", "request", "=", "{"};
  // Rounded down to whole MiB so every pwrite writes a full MiB. For 1 GiB: 1024 / 3 gives 341 MiB
  // each of random and text, which leaves 342 MiB of zeros.
  const std::uint64_t third = size / 3 / MIB * MIB;
  std::vector<char> buf(MIB);
  std::uint64_t line = 0;
  for (std::uint64_t off = 0; off < 2 * third; off += MIB) {
    if (off < third) {
      // One 64-bit draw fills 8 bytes, and MIB is a multiple of 8, so the buffer is filled
      // exactly.
      for (std::size_t i = 0; i < MIB; i += 8) {
        const std::uint64_t r = gen();
        std::memcpy(&buf[i], &r, 8);
      }
    } else {
      for (std::size_t i = 0; i < MIB;) {
        char l[160];
        int n = std::snprintf(l, sizeof l, "%08llu %s %s %s %llu %s\n", static_cast<unsigned long long>(line++),
                              words[gen() % 18], words[gen() % 18], words[gen() % 18],
                              static_cast<unsigned long long>(gen() % 100000), words[gen() % 18]);
        // The last line in a MiB is cut where the buffer ends. Its tail is dropped, and the next
        // MiB starts with the next line number.
        n = std::min<int>(n, static_cast<int>(MIB - i));
        std::memcpy(&buf[i], l, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
      }
    }
    if (::pwrite(f.fd, buf.data(), MIB, static_cast<off_t>(off)) != static_cast<ssize_t>(MIB))
      return false;
  }
  // Synced so the image's writes are not still pending when the timed steps start.
  return ::fsync(f.fd) == 0;
}

// Copies the data of src into dst (same size, sparse), leaving dst's holes where src has zeros.
bool copy_data(const std::string& src, const std::string& dst, std::uint64_t size)
{
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CLOEXEC));
  if (in.fd < 0 || out.fd < 0)
    return false;
  std::vector<char> buf(MIB);
  for (std::uint64_t off = 0; off < size; off += MIB) {
    // Only whole MiB are read, so size must be a multiple of MIB (size_gib << 30 always is); a
    // short read fails the copy.
    if (::pread(in.fd, buf.data(), MIB, static_cast<off_t>(off)) != static_cast<ssize_t>(MIB))
      return false;
    // Skipping a zero MiB relies on dst already reading as zeros in that range and having the full
    // size.
    if (std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; }))
      continue;
    if (::pwrite(out.fd, buf.data(), MIB, static_cast<off_t>(off)) != static_cast<ssize_t>(MIB))
      return false;
  }
  return ::fsync(out.fd) == 0;
}

// Stamps the lines of a job's log as they appear (the log has no times of its own), polling
// every 10 ms: where a job's time goes, phase by phase.
class Log_Stamper {
public:
  // start_ is the time base of every stamp. The poller starts in the body, after all members,
  // including done_, are initialised.
  explicit Log_Stamper(std::string file) : file_(std::move(file)), start_(Clock::now())
  {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        poll_();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // One last poll after finish catches lines written between the previous poll and the stop.
      poll_();
    });
  }
  ~Log_Stamper() { finish(); }
  Log_Stamper(const Log_Stamper&) = delete;
  Log_Stamper& operator=(const Log_Stamper&) = delete;

  // Safe to call twice, because join runs only while the thread is joinable. report and phases
  // read lines_ without a lock, so call them only after finish has joined the poller.
  void finish()
  {
    done_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  // Writes every line with its time since the start to `out`; prints the longest waits, each with
  // the line that ended it.
  void report(const std::string& out, double total, std::size_t top)
  {
    std::ofstream f(out);
    for (const auto& l : lines_)
      f << std::fixed << std::setprecision(3) << "+" << l.first << " s  " << l.second << "\n";
    // Gap i is the wait before line i, measured from 0 for the first line. One extra gap runs from
    // the last line to total and is shown as the process exit. For example, lines at 0.5 s and 2.0
    // s with total 3.0 give gaps of 0.5, 1.5 and 1.0.
    std::vector<std::pair<double, std::size_t>> gaps;
    double prev = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      gaps.push_back({lines_[i].first - prev, i});
      prev = lines_[i].first;
    }
    gaps.push_back({total - prev, lines_.size()});
    // Sorts descending through reverse iterators; equal gaps put the later line first.
    std::sort(gaps.rbegin(), gaps.rend());
    for (std::size_t i = 0; i < std::min(top, gaps.size()); ++i) {
      const std::size_t at = gaps[i].second;
      std::string line = at < lines_.size() ? lines_[at].second : std::string("(the job's process exits)");
      // 107 characters plus "..." keep each printed line at 110 characters.
      if (line.size() > 110)
        line = line.substr(0, 107) + "...";
      std::printf("      %6.2f s up to +%6.2f s: %s\n", gaps[i].first, at < lines_.size() ? lines_[at].first : total,
                  line.c_str());
    }
  }

  // The time from one marker line to the next (each the first line containing its text after the
  // previous one), and from the last to the end; markers not found are left out.
  std::vector<std::pair<std::string, double>> phases(const std::vector<std::pair<std::string, std::string>>& markers,
                                                     double total) const
  {
    // Example: markers A at +1.2 s and B at +4.0 s with total 5.0 give A 1.2, B 2.8 and end 1.0. A
    // marker that is not found is skipped, and the search for the next one starts after the last
    // found line, so the missing phase's time is added to the next one.
    std::vector<std::pair<std::string, double>> out;
    std::size_t at = 0;
    double prev = 0;
    for (const auto& m : markers) {
      std::size_t i = at;
      while (i < lines_.size() && lines_[i].second.find(m.first) == std::string::npos)
        ++i;
      if (i == lines_.size())
        continue;
      out.push_back({m.second, lines_[i].first - prev});
      prev = lines_[i].first;
      at = i + 1;
    }
    out.push_back({"end of the job", total - prev});
    return out;
  }

private:
  // Reopens the file on every poll and seeks to offset_, so only appended bytes are read. If the
  // file does not exist yet, nothing is read and offset_ stays put. A partial last line waits in
  // pending_ until its newline arrives.
  void poll_()
  {
    std::ifstream in(file_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every line completed in one poll gets this same time, so stamps are only as exact as the 10
    // ms polling interval.
    const double t = std::chrono::duration<double>(Clock::now() - start_).count();
    pending_ += chunk;
    offset_ += chunk.size();
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back({t, pending_.substr(0, nl)});
      pending_.erase(0, nl + 1);
    }
  }

  std::string file_;
  Clock::time_point start_;
  std::size_t offset_ = 0;
  std::string pending_;
  std::vector<std::pair<double, std::string>> lines_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Step {
  std::string tool;
  std::string step;
  double seconds = -1;  // < 0: not run
  // Bytes the step added to its repository or pool; has_stored separates a real 0 from not
  // measured.
  std::uint64_t stored = 0;
  bool has_stored = false;
  double simulator = 0;  // of seconds, what the VRM simulator took for snapshot and bitmap
};

// Where a backup job's time goes: each phase ends at the first log line with the marker.
const std::vector<std::pair<std::string, std::string>> BACKUP_PHASES = {
  {"Started servant", "job start-up"},
  {"Creating snapshot for", "servant start-up, login, chain"},
  {"Create snapshot success", "snapshot (simulator)"},
  {"Creating resources of", "change-block query (simulator)"},
  {"threads to backup the disk ", "resource, CNA connect"},
  {"Saving catalog", "read, compress, write"},
  {"Succeeded to back up VM", "catalog, clean-up"},
};
// As with BACKUP_PHASES, the markers are searched in this order, each after the previous match.
const std::vector<std::pair<std::string, std::string>> RESTORE_PHASES = {
  {"Started servant", "job start-up, VM creation"},
  {"Creating resources of", "servant start-up, login, catalog"},
  {"threads to restore the disks", "resource, CNA connect"},
  {"Succeeded to restore VM", "read, decompress, write"},
};

// Joins the phases into one printed line. It adds to step.simulator every phase whose label
// contains "(simulator)", which report_ later subtracts from the step's time.
void print_phases(const std::vector<std::pair<std::string, double>>& phases, Step& step)
{
  std::string line;
  for (const auto& p : phases) {
    char b[96];
    std::snprintf(b, sizeof b, "%s%s %.2f s", line.empty() ? "" : ", ", p.first.c_str(), p.second);
    line += b;
    if (p.first.find("(simulator)") != std::string::npos)
      step.simulator += p.second;
  }
  std::printf("      phases: %s\n", line.c_str());
}

class Bench {
public:
  explicit Bench(Options o) : o_(std::move(o)) {}
  int run();

private:
  // The pointer stored through out points into steps_ and is valid only until the next push_back.
  // restic_and_borg_ uses it before timing anything else.
  bool timed_(const std::string& tool, const std::string& step, const std::string& command, Step** out = nullptr);
  bool backup_(const std::string& label, Step& step);
  bool restore_(std::uint32_t end_time, Step& step, std::string& restored_volume);
  bool set_end_time_(std::uint32_t& end_time, std::string& set_uuid);
  bool change_blocks_();
  bool restic_and_borg_(const std::string& label);
  bool check_restored_(const std::string& tool, const std::string& dir);
  void keep_logs_();
  void report_();
  bool fail_(const std::string& what)
  {
    std::fprintf(stderr, "bench e2e: FAILED: %s\n", what.c_str());
    return false;
  }

  Options o_;
  std::string base_;
  // The plain image file read by restic, borg, zstd and cp; change_blocks_ writes into it as well.
  std::string image_;
  // Directory of the storage pool; its growth during a backup job is that job's stored bytes.
  std::string pool_;
  std::uint64_t size_ = 0;
  // Hash of the image after the block changes, which every restored copy must match.
  std::string final_sha_;
  // Set only while run's world exists, and cleared before the world is destroyed.
  testbed::World* world_ = nullptr;
  std::vector<Step> steps_;
  // Tools whose restored image hashed differently; any entry fails the run at the end.
  std::vector<std::string> differs_;
  bool borg_ = false;
};

bool Bench::timed_(const std::string& tool, const std::string& step, const std::string& command, Step** out)
{
  const std::string log = base_ + "/logs/" + tool + ".log";
  // The subshell makes the output of every part of a compound command, such as cd ... && ...,
  // append to the tool's log.
  const std::string cmd = "(" + command + ") >>" + quote(log) + " 2>&1";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  Step s{tool, step, std::chrono::duration<double>(Clock::now() - t0).count()};
  // On failure the step is not recorded, so report_ shows no row for it.
  if (rc != 0)
    return fail_(tool + " " + step + " failed (exit " + std::to_string(rc) + "); see " + log);
  steps_.push_back(s);
  if (out != nullptr)
    *out = &steps_.back();
  std::printf("  %-8s %-12s %7.2f s\n", tool.c_str(), step.c_str(), s.seconds);
  return true;
}

bool Bench::backup_(const std::string& label, Step& step)
{
  const std::string def_id = "bench-" + label;
  const std::string def_file = base_ + "/job/" + def_id + ".json";
  std::string why;
  if (!demo::write_backup_definition(*world_, def_file, def_id, label, {{VM_ID, VM_NAME, VM_UUID}},
                                     demo::CHAIN_RESOURCE, demo::CHAIN_POOL_UUID, o_.channels, why, o_.workers))
    return fail_(why);
  // Stored bytes are the pool's growth across the job, so anything else written to the pool
  // meanwhile counts too.
  const std::uint64_t before = tree_bytes(pool_);
  const auto t0 = Clock::now();
  demo::Agent_Job_Run run(def_file);
  if (!run.started())
    return fail_("agent_host does not start");
  // The stamper starts after the process does, but it reads the log from offset 0. Early lines are
  // still caught, only stamped at the first poll.
  Log_Stamper stamper(run.err_file());
  const int rc = run.wait([] {}, [] { return false; });
  step.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Stopped before report and phases, which read the lines without a lock.
  stamper.finish();
  if (rc != 0)
    return fail_("the " + label + " backup job failed (exit " + std::to_string(rc) + "); its log: " + run.err_file());
  step.stored = tree_bytes(pool_) - before;
  step.has_stored = true;
  std::printf("  %-8s %-12s %7.2f s  (%s); its longest waits:\n", "ours", step.step.c_str(), step.seconds,
              def_file.c_str());
  stamper.report(base_ + "/logs/" + def_id + ".timeline", step.seconds, 5);
  print_phases(stamper.phases(BACKUP_PHASES, step.seconds), step);
  return true;
}

bool Bench::set_end_time_(std::uint32_t& end_time, std::string& set_uuid)
{
  catalog::Catalog_DB db;
  std::vector<catalog::Set_Row> rows;
  if (!db.open(catalog::Catalog_DB::default_path(), 30) ||
      !db.sets_of_vm("fusioncompute", VM_UUID, demo::CHAIN_RESOURCE, rows) || rows.empty())
    return fail_("the catalog holds no set of the VM");
  // Uses the last row returned, and its end time, to pick the restore point.
  end_time = rows.back().end_time;
  set_uuid = rows.back().uuid;
  // A lone full set is the expected first backup. A full set after others means the incremental
  // started a new chain.
  if (rows.back().effective_type() == "full" && rows.size() > 1)
    return fail_("the incremental backup fell back to a full one (its set starts a chain); see the job's log");
  return true;
}

bool Bench::restore_(std::uint32_t end_time, Step& step, std::string& restored_volume)
{
  const std::string target = std::string(VM_NAME) + "-restored";
  const std::string def_id = "bench-restore";
  const std::string def_file = base_ + "/job/" + def_id + ".json";
  std::string why;
  if (!demo::write_restore_definition(*world_, def_file, def_id, {{{VM_ID, VM_NAME, VM_UUID}, end_time, target, false}},
                                      demo::CHAIN_RESOURCE, demo::CHAIN_POOL_UUID, why))
    return fail_(why);
  const auto t0 = Clock::now();
  demo::Agent_Job_Run run(def_file);
  if (!run.started())
    return fail_("agent_host does not start");
  Log_Stamper stamper(run.err_file());
  const int rc = run.wait([] {}, [] { return false; });
  step.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stamper.finish();
  if (rc != 0)
    return fail_("the restore job failed (exit " + std::to_string(rc) + "); its log: " + run.err_file());
  std::printf("  %-8s %-12s %7.2f s  (%s); its longest waits:\n", "ours", step.step.c_str(), step.seconds,
              def_file.c_str());
  stamper.report(base_ + "/logs/" + def_id + ".timeline", step.seconds, 5);
  print_phases(stamper.phases(RESTORE_PHASES, step.seconds), step);

  // The simulator's state is searched for the new VM by name; if several VMs share that name, the
  // last one wins.
  json_spirit::Value state;
  if (!world_->vrm().control("GET", "state", nullptr, &state) || state.type() != json_spirit::obj_type)
    return fail_("the simulator's state cannot be read");
  std::string target_id;
  for (const json_spirit::Value& v : state.get_obj().at("vms").get_array())
    if (v.get_obj().at("name").get_str() == target)
      target_id = v.get_obj().at("id").get_str();
  if (target_id.empty())
    return fail_("the restore job made no VM " + target);
  // The source disk's uuid, or empty if the simulator reports none; target_volumes maps it to the
  // restored VM's volume.
  const std::string disk_uuid = world_->volume_state(DISK_ID).count("uuid") != 0
                                  ? world_->volume_state(DISK_ID).at("uuid").get_str()
                                  : std::string();
  std::string target_uuid;
  std::map<std::string, std::string> volumes;
  if (!demo::target_volumes(*world_, std::string("/service/sites/") + testbed::World::SITE + "/vms/" + target_id,
                            {disk_uuid}, false, target_uuid, volumes, why) ||
      volumes.count(disk_uuid) == 0)
    return fail_("the restored VM's disk is not found: " + why);
  // run hashes this volume and compares it with final_sha_.
  restored_volume = volumes[disk_uuid];
  return true;
}

// The same 5 seeded, distinct, aligned 2 MiB blocks into the VM's disk (through the simulator's
// control interface) and into the image file the other tools read.
bool Bench::change_blocks_()
{
  std::mt19937_64 gen(7);
  std::set<std::uint64_t> blocks;
  // Draws until 5 distinct indices are found, which needs at least 5 blocks; a 1 GiB image has
  // 512.
  while (blocks.size() < CHANGED_BLOCKS)
    blocks.insert(gen() % (size_ / BLOCK));
  Fd img(::open(image_.c_str(), O_WRONLY | O_CLOEXEC));
  if (img.fd < 0)
    return fail_("cannot open " + image_);
  std::string bytes(BLOCK, '\0');
  for (std::uint64_t b : blocks) {
    // The block bytes come from the same generator after the indices, so seed 7 fixes both
    // positions and contents.
    for (std::size_t i = 0; i < BLOCK; i += 8) {
      const std::uint64_t r = gen();
      std::memcpy(&bytes[i], &r, 8);
    }
    // The same bytes go to the VM's disk and to the image, so run can require their hashes to
    // match.
    if (!world_->write_disk(DISK_ID, b * BLOCK, bytes))
      return fail_("cannot write into " + std::string(DISK_ID));
    if (::pwrite(img.fd, bytes.data(), BLOCK, static_cast<off_t>(b * BLOCK)) != static_cast<ssize_t>(BLOCK))
      return fail_("cannot write into " + image_);
    std::printf("  changed the 2 MiB block at %llu MiB\n", static_cast<unsigned long long>(b * BLOCK / MIB));
  }
  // fail_ prints and returns false, so a failed sync yields false.
  return ::fsync(img.fd) == 0 || fail_("cannot sync " + image_);
}

bool Bench::restic_and_borg_(const std::string& label)
{
  const std::string restic = "restic -q -r " + quote(base_ + "/restic");
  const std::string borg = "borg";
  const std::string borg_repo = quote(base_ + "/borg");
  // The tools run from base_ with the image named relatively. check_restored_ finds the restored
  // copy by file name at whatever depth the tool puts it.
  const std::string in_base = "cd " + quote(base_) + " && ";
  Step* s = nullptr;
  std::uint64_t before = tree_bytes(base_ + "/restic");
  if (!timed_("restic", label, in_base + restic + " backup image.img", &s))
    return false;
  // s is still valid here, because nothing was pushed to steps_ since timed_ set it.
  s->stored = tree_bytes(base_ + "/restic") - before;
  s->has_stored = true;
  if (borg_) {
    before = tree_bytes(base_ + "/borg");
    if (!timed_("borg", label, in_base + borg + " create " + borg_repo + "::" + label + " image.img", &s))
      return false;
    s->stored = tree_bytes(base_ + "/borg") - before;
    s->has_stored = true;
  }
  return true;
}

// If several files are named image.img, the last one found is hashed.
bool Bench::check_restored_(const std::string& tool, const std::string& dir)
{
  std::string found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "image.img")
      found = it->path().string();
  std::string sha;
  if (found.empty() || !sha256_file(found, sha))
    return fail_(tool + " restored no image.img below " + dir);
  std::printf("  %-8s restored sha256 %.16s  %s\n", tool.c_str(), sha.c_str(), sha == final_sha_ ? "equal" : "DIFFERENT");
  // A differing hash is recorded, not returned as failure, so later steps still run and the run
  // fails at the end.
  if (sha != final_sha_)
    differs_.push_back(tool);
  // Removes the restored copy so later steps have the space back.
  fs::remove_all(dir, ec);
  return true;
}

// Copies only .log, .out and .timeline files from logs and job; the .json definitions stay behind.
// Copy errors are ignored.
void Bench::keep_logs_()
{
  if (o_.log_dir.empty())
    return;
  std::error_code ec;
  fs::create_directories(o_.log_dir, ec);
  for (const char* sub : {"/logs", "/job"})
    for (fs::directory_iterator it(base_ + sub, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The host settings hold the access key and the VRM account: they stay behind.
      const std::string ext = it->path().extension().string();
      if (ext == ".log" || ext == ".out" || ext == ".timeline")
        fs::copy_file(it->path(), o_.log_dir + "/" + name, fs::copy_options::overwrite_existing, ec);
    }
}

// Returns the first step with that tool and name, or null.
const Step* find_step(const std::vector<Step>& steps, const std::string& tool, const std::string& step)
{
  for (const Step& s : steps)
    if (s.tool == tool && s.step == step)
      return &s;
  return nullptr;
}

void Bench::report_()
{
  const double mib = static_cast<double>(size_) / MIB;
  std::printf("\n%-8s %-12s %9s %10s %14s\n", "tool", "step", "time", "MiB/s", "stored");
  for (const Step& s : steps_) {
    char stored[32] = "";
    if (s.has_stored)
      std::snprintf(stored, sizeof stored, "%10.2f MiB", static_cast<double>(s.stored) / MIB);
    char speed[32] = "";
    // The init steps and rows without positive time get no rate. Every rate divides the full image
    // size by the step's time, including incremental steps.
    if (s.step != "init" && s.seconds > 0)
      std::snprintf(speed, sizeof speed, "%10.1f", mib / s.seconds);
    std::printf("%-8s %-12s %8.2fs %10s %14s\n", s.tool.c_str(), s.step.c_str(), s.seconds, speed, stored);
  }
  std::printf("(MiB/s: the %.0f MiB image over the step's wall time; stored: what the step added to the tool's "
              "repository or pool)\n\n", mib);

  const Step* of = find_step(steps_, "ours", "full");
  const Step* oi = find_step(steps_, "ours", "incremental");
  const Step* orr = find_step(steps_, "ours", "restore");
  const Step* rf = find_step(steps_, "restic", "full");
  const Step* ri = find_step(steps_, "restic", "incremental");
  const Step* rr = find_step(steps_, "restic", "restore");
  // Without all six steps, only the table is printed and the targets are left out.
  if (!of || !oi || !orr || !rf || !ri || !rr)
    return;
  const double changed = static_cast<double>(CHANGED_BLOCKS * BLOCK);
  struct Target {
    const char* what;
    double value;
    const char* want;
    bool met;
  };
  // Speed ratios divide restic's time by ours; for example, restic 30 s against ours 15 s gives
  // 2.00x, which is met. Time and stored ratios put ours on top.
  const Target targets[] = {
    {"full backup speed vs restic's full", rf->seconds / of->seconds, ">= 1.50x", rf->seconds / of->seconds >= 1.5},
    {"incremental time vs restic's incremental", oi->seconds / ri->seconds, "<= 0.25x", oi->seconds / ri->seconds <= 0.25},
    {"incremental stored vs the 10 MiB changed", static_cast<double>(oi->stored) / changed, "<= 1.20x",
     static_cast<double>(oi->stored) / changed <= 1.2},
    {"restore speed vs restic's restore", rr->seconds / orr->seconds, ">= 1.20x", rr->seconds / orr->seconds >= 1.2},
  };
  std::printf("%-44s %8s %9s  %s\n", "target", "ratio", "wanted", "");
  for (const Target& t : targets)
    std::printf("%-44s %7.2fx %9s  %s\n", t.what, t.value, t.want, t.met ? "met" : "MISSED");
  // A real VRM snapshots copy-on-write and keeps the change bitmap: the simulator copies the
  // disk's data and compares copies instead. Shown apart, for reading; the targets above count it.
  const double inc_own = oi->seconds - oi->simulator;
  const double full_own = of->seconds - of->simulator;
  std::printf("\nwithout the simulator's snapshot copy and bitmap comparison (%.2f s of the full, %.2f s of the "
              "incremental):\n", of->simulator, oi->simulator);
  std::printf("%-44s %7.2fx %9s  %s\n", "  full backup speed vs restic's full", rf->seconds / full_own, ">= 1.50x",
              rf->seconds / full_own >= 1.5 ? "met" : "missed");
  std::printf("%-44s %7.2fx %9s  %s\n", "  incremental time vs restic's incremental", inc_own / ri->seconds,
              "<= 0.25x", inc_own / ri->seconds <= 0.25 ? "met" : "missed");
  // The restore has no simulator phase: the same ratio as above.
  std::printf("%-44s %7.2fx %9s  %s\n", "  restore speed vs restic's restore", rr->seconds / orr->seconds,
              ">= 1.20x", rr->seconds / orr->seconds >= 1.2 ? "met" : "missed");
}

int Bench::run()
{
  std::string templ = o_.dir + "/fc-e2e-bench-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  base_ = templ;
  // The scratch data goes whatever way the run ends; the logs are copied out first.
  struct Scratch_Guard {
    Bench& b;
    ~Scratch_Guard()
    {
      b.keep_logs_();
      std::error_code ec;
      fs::remove_all(b.base_, ec);
    }
  } scratch_guard{*this};
  image_ = base_ + "/image.img";
  pool_ = base_ + "/pool";
  // Bytes; for example, 2 GiB gives 2147483648.
  size_ = static_cast<std::uint64_t>(o_.size_gib) << 30;
  // Without an error code, create_directories throws on failure.
  for (const char* sub : {"/root", "/tmp", "/pool", "/job", "/logs"})
    fs::create_directories(base_ + sub);
  ::setenv("TMPDIR", (base_ + "/tmp").c_str(), 1);
  ::setenv("FC_ROOT_DIR", (base_ + "/root").c_str(), 1);
  // Throwaway secrets for this run only; they are never printed.
  std::random_device rd;
  // Four 32-bit draws as 8 hex digits each make 32 characters, plus the terminator.
  char pw[33];
  std::snprintf(pw, sizeof pw, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  ::setenv("RESTIC_PASSWORD", pw, 1);
  ::setenv("RESTIC_CACHE_DIR", (base_ + "/restic-cache").c_str(), 1);
  ::setenv("BORG_BASE_DIR", (base_ + "/borg-base").c_str(), 1);
  ::setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
  ::setenv("BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes", 1);
  // command -v checks the shell's PATH; without borg, all borg steps are skipped.
  borg_ = std::system("command -v borg >/dev/null 2>&1") == 0;

  // Each later step runs only if every earlier one succeeded; fail_ prints the reason and yields
  // false.
  bool ok = true;
  {
    const std::string scenario = base_ + "/scenario.json";
    // The simulator's world: one site, host and NFS datastore, plus the one VM, whose single disk
    // is size_gib GiB and uses the constants above.
    std::ofstream(scenario) << R"({"versions": [{"version": "8.0", "loginUri": "/service/session"}],
      "users": [{"name": "admin", "password": "Admin@123", "type": 2}],
      "sites": [{"id": "W0RLD001", "name": "world-site"}], "clusters": [{"id": "c1", "name": "cluster-1"}],
      "hosts": [{"id": "h1", "name": "cna-1", "ip": "127.0.0.1", "cluster": "c1"}],
      "datastores": [{"id": "ds-nfs", "name": "nfs-1", "storageType": "normal", "capacityGB": 64,
                      "freeGB": 60, "hosts": ["h1"]}],
      "portgroups": [{"id": "pg1", "name": "managePortgroup"}],
      "vms": [{"id": ")" << VM_ID << R"(", "name": ")" << VM_NAME << R"(", "uuid": ")" << VM_UUID
                              << R"(", "status": "running", "host": "h1", "cpu": 2, "memoryMB": 2048,
               "disks": [{"id": ")" << DISK_ID << R"(", "name": "disk-1", "quantityGB": )" << o_.size_gib
                              << R"(, "datastore": "ds-nfs", "sequenceNum": 1}],
               "nics": [{"name": "nic-1", "mac": "28:6e:d4:88:20:01", "portgroup": "pg1", "ip": "192.168.20.10"}]}]})";

    std::printf("== image: %d GiB (a third random, a third text, a third zeros) in %s\n", o_.size_gib, base_.c_str());
    if (!make_image(image_, size_)) {
      fail_("cannot make " + image_);
      return 1;
    }

    std::printf("== test world: VRM simulator, CNA disk servers, backup-server fake; one VM, one NFS disk\n");
    // The world lives only until this block closes, which is why world_ is cleared at the block's
    // end.
    testbed::World world(testbed::World_Options{scenario, false});
    if (!world.start()) {
      fail_("the test world does not start: " + world.error());
      return 1;
    }
    world_ = &world;
    // Registers pool_ as the chain pool, so backup jobs store there and tree_bytes(pool_) sees
    // their growth.
    Host_Settings_Data settings = world.host_settings(true);
    settings.storage_pools[demo::CHAIN_POOL_UUID] = {demo::CHAIN_POOL_UUID, "demo pool", pool_, {}};
    Host_Settings::instance().set(settings);
    std::string why;
    const json_spirit::Object vol = world.volume_state(DISK_ID);
    const std::string disk_file = vol.count("device") != 0 ? vol.at("device").get_str() : std::string();
    // The simulator disk's backing file gets the image's data, so the VM's disk and the image
    // start out equal.
    ok = (!disk_file.empty() || fail_("the simulator has no disk " + std::string(DISK_ID))) &&
         (copy_data(image_, disk_file, size_) || fail_("cannot fill " + disk_file)) &&
         (demo::prepare_agent(world, pool_, demo::CHAIN_POOL_UUID, base_ + "/job/host.json", why) || fail_(why));

    std::printf("== full backups\n");
    Step ours_full{"ours", "full"}, ours_inc{"ours", "incremental"}, ours_restore{"ours", "restore"};
    // backup_ fills the step but does not record it; it is pushed here only on success.
    if (ok && (ok = backup_(ours_full.step, ours_full)))
      steps_.push_back(ours_full);
    ok = ok && timed_("restic", "init", "restic -q -r " + quote(base_ + "/restic") + " init");
    ok = ok && (!borg_ || timed_("borg", "init", "borg init --encryption=none " + quote(base_ + "/borg")));
    ok = ok && restic_and_borg_("full");
    ok = ok && timed_("zstd", "compress", "zstd -1 -T0 -q -f " + quote(image_) + " -o " + quote(base_ + "/image.zst"));
    ok = ok && timed_("cp+sync", "copy", "cp " + quote(image_) + " " + quote(base_ + "/copy.img") + " && sync " +
                                            quote(base_ + "/copy.img"));
    // The compressed file and the copy are removed only to free space; they are not checked.
    std::error_code ec;
    fs::remove(base_ + "/image.zst", ec);
    fs::remove(base_ + "/copy.img", ec);

    std::printf("== %d changed 2 MiB blocks, incremental backups\n", CHANGED_BLOCKS);
    // The image's hash after the changes is what every restore must reproduce.
    ok = ok && change_blocks_() && (sha256_file(image_, final_sha_) || fail_("cannot hash " + image_));
    std::string vm_sha;
    // The VM's disk must hash like the image, otherwise the tools would not be backing up the same
    // data.
    ok = ok && (demo::source_sha(world, DISK_ID, vm_sha, why) || fail_(why)) &&
         (vm_sha == final_sha_ || fail_("the VM's disk and the image differ after the changes"));
    if (ok && (ok = backup_(ours_inc.step, ours_inc)))
      steps_.push_back(ours_inc);
    ok = ok && restic_and_borg_("incremental");

    std::printf("== restores of the incremental point (source sha256 %.16s)\n", final_sha_.c_str());
    std::uint32_t end_time = 0;
    std::string set_uuid, restored;
    // Picks the end time of the incremental set as the restore point.
    ok = ok && set_end_time_(end_time, set_uuid);
    if (ok && (ok = restore_(end_time, ours_restore, restored))) {
      steps_.push_back(ours_restore);
      std::string sha;
      // A hash mismatch is recorded in differs_ rather than ending the remaining restores.
      ok = demo::source_sha(world, restored, sha, why) || fail_(why);
      std::printf("  %-8s restored sha256 %.16s  %s\n", "ours", sha.c_str(), sha == final_sha_ ? "equal" : "DIFFERENT");
      if (ok && sha != final_sha_)
        differs_.push_back("ours");
    }
    ok = ok && timed_("restic", "restore", "restic -q -r " + quote(base_ + "/restic") + " restore latest --target " +
                                               quote(base_ + "/restic-restore")) &&
         check_restored_("restic", base_ + "/restic-restore");
    if (ok && borg_) {
      fs::create_directories(base_ + "/borg-restore", ec);
      // borg extracts into the current directory, so it runs from borg-restore; the archive is the
      // one named "incremental".
      ok = timed_("borg", "restore", "cd " + quote(base_ + "/borg-restore") + " && borg extract " +
                                         quote(base_ + "/borg") + "::incremental") &&
           check_restored_("borg", base_ + "/borg-restore");
    }
    // Cleared before world is destroyed at the closing brace.
    world_ = nullptr;
  }
  if (!borg_)
    std::printf("borg is not installed: its rows are left out\n");
  // Printed even after a failure, listing only the steps that finished.
  report_();
  if (!o_.log_dir.empty())
    std::printf("logs: %s\n", o_.log_dir.c_str());
  // A differing restore fails the run even when every step succeeded.
  if (!differs_.empty()) {
    std::string all;
    for (const std::string& d : differs_)
      all += " " + d;
    std::fprintf(stderr, "bench e2e: FAILED: the restored image differs from the source:%s\n", all.c_str());
    return 1;
  }
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--size-gib" && v != nullptr) {
      // Clamped to at least 1 GiB, so the image always holds the 5 changed blocks.
      o.size_gib = std::max(1, std::atoi(v));
      ++i;
    } else if (a == "--dir" && v != nullptr) {
      o.dir = v;
      ++i;
    } else if (a == "--log-dir" && v != nullptr) {
      o.log_dir = v;
      ++i;
    } else if (a == "--workers" && v != nullptr) {
      o.workers = std::max(1, std::atoi(v));
      ++i;
    } else if (a == "--channels" && v != nullptr) {
      o.channels = std::max(1, std::atoi(v));
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--size-gib N] [--dir DIR] [--log-dir DIR] [--channels N] [--workers N]\n", argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Line-buffered, so each progress line appears as it ends even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testbed::Log_Capture log(true);
  return Bench(o).run();
}
