/*
 * Draws a job's per-VM progress as a block of terminal lines, rewrites that block in place with
 * cursor-up escapes, and ends with a result table. poll() limits redraws to one a second. redraw_
 * merges each VM's reported numbers with its 40-byte progress record, smooths a per-VM rate in
 * seen_, and keeps the block and its line count. above() uses that block to erase it, write log
 * text and draw it again. lock_ keeps redraw_ and above() apart. finish() prints each VM's sizes
 * and duration from the job result's history, falling back to progress numbers.
 */
#include "host/core/progress_view.h"

#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Builds the value from the highest byte down, so p[0] ends lowest: bytes 01 00 00 00 00 00 00 00
// give 1.
std::uint64_t le64(const unsigned char* p)
{
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

std::int32_t le32(const unsigned char* p)
{
  // Combined as unsigned so the shift into the top byte stays defined, then cast to signed.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                   static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

const char* state_text(int state)
{
  // Any state number not listed prints "unknown" rather than failing.
  switch (state) {
  case VM_Job_Progress::STATE_PENDING: return "pending";
  case VM_Job_Progress::STATE_RUNNING: return "running";
  case VM_Job_Progress::STATE_COMPLETED: return "completed";
  case VM_Job_Progress::STATE_FAILED: return "failed";
  case VM_Job_Progress::STATE_SKIPPED: return "skipped";
  default: return "unknown";
  }
}

std::string duration(long long seconds)
{
  // Hours are not capped at 24: 3725 seconds gives "1:02:05".
  if (seconds < 0)
    return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return buf;
}

// The history the job stored for a VM ("fusioncompute" result), when there is one.
const json_spirit::Object* history_of(const Job_Result& result, const std::string& uuid)
{
  // Non-array values and non-object entries are skipped; the first object whose "uuid" string
  // matches wins.
  for (const auto& value : result.values) {
    if (value.second.type() != json_spirit::array_type)
      continue;
    for (const json_spirit::Value& h : value.second.get_array()) {
      if (h.type() != json_spirit::obj_type)
        continue;
      const json_spirit::String_type* const u = json_spirit::object_get_str(h.get_obj(), "uuid");
      if (u != nullptr && *u == uuid)
        return &h.get_obj();
    }
  }
  return nullptr;
}

long long number(const json_spirit::Object* o, const char* key, long long fallback)
{
  if (o == nullptr)
    return fallback;
  const json_spirit::Value* const v = json_spirit::object_get_value(*o, key);
  // A missing key, or a value that is not an integer type, yields the fallback.
  return v != nullptr && v->type() == json_spirit::int_type ? v->get_int64() : fallback;
}

} // namespace

bool Progress_View::read_record(const std::string& path, Record& out)
{
  std::string error;
  // Any error text is dropped; the caller only learns false.
  const int fd = open_state_file(path, "progress file", O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, error);
  if (fd < 0)
    return false;
  const bool ok = read_fd_(fd, out);
  ::close(fd);
  return ok;
}

bool Progress_View::read_fd_(int fd, Record& out)
{
  unsigned char b[40];
  // The whole record must arrive in one read at offset 0; a shorter file returns false before any
  // field of out is written.
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  if (n != static_cast<ssize_t>(sizeof b))
    return false;
  // Two 8-byte sizes at offsets 0 and 8, then six 4-byte integers from 16 to 36.
  out.total_size = le64(b);
  out.processed_size = le64(b + 8);
  out.total_volume = le32(b + 16);
  out.processed_volume = le32(b + 20);
  out.state = le32(b + 24);
  out.start_time = le32(b + 28);
  out.end_time = le32(b + 32);
  out.retry_at = le32(b + 36);
  return true;
}

Progress_View::Progress_View(Job& job, std::FILE* out, bool live)
  : job_(job), out_(out), live_(live), next_(std::chrono::steady_clock::now())
{
}

std::string Progress_View::bytes(double n)
{
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return buf;
}

bool Progress_View::read_vm_(const std::string& uuid, Record& out) const
{
  const Job_Definition* const def = job_.definition();
  // Both names become path components, so both must pass is_safe_path_name before any folder is
  // opened.
  if (def == nullptr || !is_safe_path_name(def->id()) || !is_safe_path_name(uuid))
    return false;
  // Whoever writes below the state folder could put a link or a FIFO there: no link is followed
  // on the way, and the open never waits (a FIFO would hold the view for good).
  State_Folder folder;
  std::string error;
  // A folder that cannot be opened (for example, none yet) just returns false, and the caller
  // keeps its reported numbers.
  if (!folder.open({"act", "fusioncompute", def->id()}, false, 0, error))
    return false;
  const int fd = open_state_file_at(folder, uuid, "progress file",
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, error);
  if (fd < 0)
    return false;
  const bool ok = read_fd_(fd, out);
  ::close(fd);
  return ok;
}

void Progress_View::poll()
{
  // A non-live view never draws here; finish() still prints the table.
  if (!live_)
    return;
  const auto now = std::chrono::steady_clock::now();
  // The time check runs outside lock_, so a throttled call never waits on above().
  if (now < next_)
    return;
  next_ = now + std::chrono::seconds(1);
  std::lock_guard<std::mutex> guard(lock_);
  redraw_();
}

void Progress_View::above(const std::string& text, int fd)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (live_ && lines_ > 0) {
    // Back to the block's first line and erase to the end of the screen.
    std::fprintf(out_, "\x1b[%dA\r\x1b[J", lines_);
  }
  // Pushes out_'s buffered erase out before the text goes straight to fd, so the erase cannot land
  // after it.
  std::fflush(out_);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // Retries after a signal; any other error or a zero-byte write drops the rest of the text.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (live_ && lines_ > 0) {
    // Draws the remembered block rather than rereading progress files, keeping the locked section
    // short.
    std::fputs(block_.c_str(), out_);
    std::fflush(out_);
  }
}

void Progress_View::redraw_()
{
  const std::vector<VM_Job_Progress> vms = job_.vm_progress();
  // With no VMs reported, nothing is drawn and lines_ keeps its old value.
  if (vms.empty())
    return;
  const auto now = std::chrono::steady_clock::now();
  std::string text;
  int lines = 0;
  for (const VM_Job_Progress& vm : vms) {
    Record r;
    // Seeded from the job's report, so a VM without a readable progress file still shows reported
    // state and bytes.
    r.state = vm.state;
    r.total_size = vm.total_bytes;
    r.processed_size = vm.processed_bytes;
    read_vm_(vm.uuid, r);
    // A new uuid gets a Seen whose zero time marks "no earlier sample", which the check below uses
    // to skip the first rate.
    Seen& s = seen_[vm.uuid];
    const double dt = std::chrono::duration<double>(now - s.at).count();
    // Bytes going backwards would underflow the unsigned subtraction, so that sample is skipped.
    if (s.at.time_since_epoch().count() != 0 && dt > 0 && r.processed_size >= s.bytes) {
      const double rate = static_cast<double>(r.processed_size - s.bytes) / dt;
      // The first rate is taken as is, then each sample is averaged half and half: 10 MiB/s old
      // and 20 new give 15.
      s.rate = s.rate == 0 ? rate : 0.5 * s.rate + 0.5 * rate;
    }
    // Any state other than running shows zero, so a later run starts its average fresh.
    if (r.state != VM_Job_Progress::STATE_RUNNING)
      s.rate = 0;
    s.bytes = r.processed_size;
    s.at = now;
    // A VM whose work failed and waits for its retry (a full pool waits long) says so.
    std::string waits;
    const time_t wall = std::time(nullptr);
    // retry_at is wall-clock seconds; zero never exceeds now, so no wait shows.
    if (r.state == VM_Job_Progress::STATE_RUNNING && r.retry_at > wall) {
      const time_t at = r.retry_at;
      struct tm local;
      char when[16] = "?";
      if (localtime_r(&at, &local) != nullptr)
        std::strftime(when, sizeof when, "%H:%M:%S", &local);
      waits = std::string("  waits to retry at ") + when;
    }
    char line[512];
    // "\x1b[K" clears each row's rest so a shorter line leaves nothing of the previous drawing;
    // names are cut at 24 columns.
    std::snprintf(line, sizeof line, "\x1b[K  %-24.24s %-9s %10s of %-10s %12s/s%s\n",
                  vm.name.c_str(), waits.empty() ? state_text(r.state) : "waiting",
                  bytes(static_cast<double>(r.processed_size)).c_str(),
                  bytes(static_cast<double>(r.total_size)).c_str(), bytes(s.rate).c_str(),
                  waits.c_str());
    text += line;
    ++lines;
  }
  if (lines_ > 0)  // back to the top of the last drawing
    std::fprintf(out_, "\x1b[%dA", lines_);
  // above() and the next redraw rely on this count and text.
  lines_ = lines;
  block_ = text;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void Progress_View::finish()
{
  const std::vector<VM_Job_Progress> vms = job_.vm_progress();
  if (vms.empty())
    return;
  if (live_) {
    // Only the final redraw takes the lock; the table after it is printed without it.
    std::lock_guard<std::mutex> guard(lock_);
    redraw_();
  }
  const Job_Result result = job_.result();
  std::fprintf(out_, "%-24s %-9s %12s %12s %12s %10s\n", "VM", "result", "size", "set size",
               "stored", "duration");
  for (const VM_Job_Progress& vm : vms) {
    const json_spirit::Object* const h = history_of(result, vm.uuid);
    // A completed VM without history counts as succeeded; with history it also needs a boolean
    // "succeed" that is true.
    const bool ok = vm.state == VM_Job_Progress::STATE_COMPLETED &&
                    (h == nullptr || (json_spirit::object_get_value(*h, "succeed") != nullptr &&
                                      json_spirit::object_get_value(*h, "succeed")->type() ==
                                          json_spirit::bool_type &&
                                      json_spirit::object_get_value(*h, "succeed")->get_bool()));
    const long long size = number(h, "size", static_cast<long long>(vm.total_bytes));
    // Progress times take precedence; the history fills in only zeros.
    const long long start = vm.start_time != 0 ? vm.start_time : number(h, "start_time", 0);
    const long long end = vm.end_time != 0 ? vm.end_time : number(h, "end_time", 0);
    std::fprintf(out_, "%-24.24s %-9s %12s %12s %12s %10s\n", vm.name.c_str(),
                 ok ? "succeeded" : "failed", bytes(static_cast<double>(size)).c_str(),
                 bytes(static_cast<double>(number(h, "set_size", 0))).c_str(),
                 bytes(static_cast<double>(number(h, "storaged_size", 0))).c_str(),
                 start != 0 && end >= start ? duration(end - start).c_str() : "-");
  }
  if (job_.outcome() == JOB_OUTCOME_FAILED)
    std::fprintf(out_, "%s\n", job_.activity_message().c_str());
  std::fflush(out_);
}
