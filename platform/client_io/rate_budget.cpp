/*
 * Paces transfers by a shared clock. Each reserve charges bytes at a rate as microseconds, hands
 * back when the transfer may start, and moves the next free time forward. Processes share that
 * time through a 64-byte record in a state file, taken under an flock. Within one process the
 * registry gives every caller of the same file and run one Rate_Budget, whose mutex orders its
 * threads before the flock. A record that is damaged, from another run or too far ahead restarts
 * the time at now.
 */
#include "platform/client_io/rate_budget.h"

#include "platform/client_io/crc32c.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace client_io {

namespace {

constexpr char magic[8] = {'O', 'R', 'B', 'R', 'A', 'T', 'E', '1'};
constexpr std::uint32_t version = 1;
// Record layout, least significant byte first: the magic at 0, version at 8, record size at 12,
// the next free time in microseconds at 16, the run tag at 24 (tag_size bytes), and a CRC32C of
// the first 60 bytes at 60.
constexpr std::size_t record_size = 64;
constexpr std::size_t tag_offset = 24;
constexpr std::size_t tag_size = 36;
constexpr const char* folder_prefix = "/var/opt/varnel/orbane3/$COMPONENT";
constexpr const char* folder_name = "rate";

std::int64_t usec_of(const ACE_Time_Value& t)
{
  return static_cast<std::int64_t>(t.sec()) * 1000000 + static_cast<std::int64_t>(t.usec());
}

ACE_Time_Value time_of(std::int64_t usec)
{
  return ACE_Time_Value(static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000));
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put_u32(unsigned char* p, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_u32(const unsigned char* p)
{
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

void put_i64(unsigned char* p, std::int64_t v)
{
  const std::uint64_t u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(u >> (8 * i));
}

std::int64_t get_i64(const unsigned char* p)
{
  std::uint64_t u = 0;
  for (int i = 7; i >= 0; --i)
    u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

std::string errno_text(int err)
{
  char buf[256];
  // This uses the GNU strerror_r, which returns the message pointer; that pointer need not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Holds an flock for its life.
class File_Lock {
public:
  explicit File_Lock(int fd) : fd_(fd)
  {
    // An flock interrupted by a signal is retried; any other failure leaves held() false.
    while ((rc_ = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  ~File_Lock()
  {
    // Only a lock that was actually taken is released.
    if (rc_ == 0)
      ::flock(fd_, LOCK_UN);
  }
  File_Lock(const File_Lock&) = delete;
  File_Lock& operator=(const File_Lock&) = delete;
  bool held() const { return rc_ == 0; }

private:
  int fd_;
  int rc_ = -1;
};

std::mutex registry_mutex;                                  // guards registry
std::map<std::string, std::weak_ptr<Rate_Budget>> registry;  // by file path

} // namespace

Rate_Budget::~Rate_Budget()
{
  if (fd_ >= 0)
    ::close(fd_);
}

std::string Rate_Budget::path_of(const std::string& job, const char* direction)
{
  const std::string name = job + "." + direction;
  const Path_Conf conf(folder_prefix, folder_name, false, name.c_str(), 0750);
  // Empty when the job id cannot be a path name or the path conf is invalid.
  return is_safe_path_name(job) && conf.valid() ? std::string(conf.str()) : std::string();
}

std::shared_ptr<Rate_Budget> Rate_Budget::shared(const std::string& job, const char* direction,
                                                 const std::string& run, std::string& error)
{
  const std::string name = job + "." + direction;
  if (!is_safe_path_name(job) || !is_safe_path_name(name)) {
    error = "the job id '" + job + "' cannot name a rate budget file";
    return nullptr;
  }
  // A link planted as the folder would have the budget written into a file elsewhere.
  State_Folder folder;
  if (!folder.open({folder_name}, true, 0750, error))
    return nullptr;
  const std::string path = folder.path_of(name);
  std::lock_guard<std::mutex> guard(registry_mutex);
  // The slot is created on first use; since it holds a weak_ptr, an expired budget leaves a slot
  // that the next call refills.
  std::weak_ptr<Rate_Budget>& slot = registry[path];
  std::shared_ptr<Rate_Budget> budget = slot.lock();
  // A forked child opens the file afresh: an flock held through the parent's open file would
  // not keep the two apart.
  if (budget && budget->run_ == run.substr(0, tag_size) && budget->pid_ == ::getpid())
    return budget;
  // A new budget replaces the slot's entry, so later callers with this run and process share it.
  budget = std::make_shared<Rate_Budget>();
  if (!budget->open_(folder, name, run, error))
    return nullptr;
  slot = budget;
  return budget;
}

bool Rate_Budget::open_(const State_Folder& folder, const std::string& name,
                        const std::string& run, std::string& error)
{
  fd_ = open_state_file_at(folder, name, "rate budget", O_RDWR | O_CREAT | O_CLOEXEC, 0640, error);
  if (fd_ < 0)
    return false;
  path_ = folder.path_of(name);
  // Only the first tag_size characters of run count, which is what fits in the record.
  run_ = run.substr(0, tag_size);
  pid_ = ::getpid();
  return true;
}

bool Rate_Budget::load_(std::int64_t& next)
{
  unsigned char r[record_size];
  // A short read or a wrong magic, version, size or CRC makes the record count as absent.
  if (::pread(fd_, r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) ||
      std::memcmp(r, magic, sizeof magic) != 0 || get_u32(r + 8) != version ||
      get_u32(r + 12) != record_size || get_u32(r + 60) != crc32c(0, r, 60))
    return false;
  char tag[tag_size + 1] = {};
  std::memcpy(tag, r + tag_offset, tag_size);
  // The stored tag is NUL-padded and compared as a string, so a record written by another run is
  // ignored.
  if (run_ != tag)
    return false;
  next = get_i64(r + 16);
  return true;
}

bool Rate_Budget::store_(std::int64_t next, std::string& error)
{
  unsigned char r[record_size] = {};
  std::memcpy(r, magic, sizeof magic);
  put_u32(r + 8, version);
  put_u32(r + 12, record_size);
  put_i64(r + 16, next);
  std::memcpy(r + tag_offset, run_.data(), run_.size());
  put_u32(r + 60, crc32c(0, r, 60));
  if (::pwrite(fd_, r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    error = "Failed to write the rate budget '" + path_ + "': " + errno_text(errno);
    return false;
  }
  return true;
}

bool Rate_Budget::reserve(std::uint64_t bytes, std::uint32_t rate, const ACE_Time_Value& now,
                          ACE_Time_Value& start, std::string& error)
{
  // The cost is in microseconds. For example, 1500 bytes at 1000 per second cost 1000000 + 500000;
  // 1 byte at 3 costs 333334, rounded up from 333333.3. Splitting quotient and remainder means
  // bytes × 1000000 is never formed whole.
  const std::int64_t now_usec = usec_of(now);
  // Rounded up: many small reservations never add up to more than the rate.
  const std::int64_t cost = static_cast<std::int64_t>(
      bytes / rate * 1000000 + ((bytes % rate) * 1000000 + rate - 1) / rate);
  std::lock_guard<std::mutex> guard(mutex_);
  // With no file, the time lives in next_ and paces only the users of this object.
  if (fd_ < 0) {
    const std::int64_t begin = std::max(next_, now_usec);
    next_ = begin + cost;
    start = time_of(begin);
    return true;
  }
  // The flock is taken while mutex_ is held, so this process's threads queue on the mutex and only
  // one of them holds the flock.
  const File_Lock lock(fd_);
  if (!lock.held()) {
    error = "Failed to lock the rate budget '" + path_ + "': " + errno_text(errno);
    return false;
  }
  std::int64_t next = now_usec;
  // lead is how far the stored time runs ahead of now; a lead above max_lead_usec, or one that
  // cannot be computed, resets to now.
  std::int64_t lead = 0;
  // A record whose time lies out of any range a run reaches (even past what the difference
  // can hold) starts afresh, as a damaged one does.
  if (!load_(next) || __builtin_sub_overflow(next, now_usec, &lead) || lead > max_lead_usec)
    next = now_usec;
  // A time in the past means the budget sat idle, so the transfer starts now instead of catching
  // up.
  const std::int64_t begin = std::max(next, now_usec);
  // The record is written before start is returned, so a failed store reserves nothing; otherwise
  // the next reservation begins where this one ends.
  if (!store_(begin + cost, error))
    return false;
  start = time_of(begin);
  return true;
}

} // namespace client_io
