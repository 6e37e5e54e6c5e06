#include "backup/fusioncompute/agent/common/run_journal.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/job/uuid.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fusioncompute {

const char* const Run_Journal::SNAPSHOT = "snapshot";
const char* const Run_Journal::RESOURCE = "resource";
const char* const Run_Journal::IMAGE = "image";
const char* const Run_Journal::CREATED_VM = "vm";
const char* const Run_Journal::VM_REQUEST = "vm-request";

namespace {

const std::size_t MAX_FILE = 1 << 20;  // a run records a few dozen lines

bool plain_field(const std::string& s)
{
  return s.find_first_of("\t\n\r") == std::string::npos;
}

std::vector<std::string> split_tabs(const std::string& line)
{
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos)
      return out;
    from = tab + 1;
  }
}

std::string runs_folder(const std::string& vm_uuid, bool create)
{
  const std::string vm = vm_state_folder(vm_uuid, create);
  if (vm.empty())
    return std::string();
  const std::string runs = vm + "/runs";
  if (create && ::mkdir(runs.c_str(), 0750) != 0 && errno != EEXIST) {
    ACE_ERROR((LM_ERROR, "Failed to make the folder %s: %m.\n", runs.c_str()));
    return std::string();
  }
  return runs;
}

} // namespace

Run_Journal::~Run_Journal()
{
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0)
    ::close(fd_);
}

bool Run_Journal::open(const std::string& vm_uuid, const std::string& job_id,
                       const std::string& vrm, const std::string& sites)
{
  close();
  if (!is_safe_path_name(job_id) || !plain_field(job_id)) {
    ACE_ERROR((LM_ERROR, "The job id '%s' is no plain name; the run of VM %s is not recorded.\n",
               job_id.c_str(), vm_uuid.c_str()));
    return false;
  }
  if (vrm.empty() || !plain_field(vrm)) {
    ACE_ERROR((LM_ERROR, "The VRM '%s' is no plain name; the run of VM %s is not recorded.\n",
               vrm.c_str(), vm_uuid.c_str()));
    return false;
  }
  // A record that cannot tell its VRM could be settled through another VRM, or never.
  if (sites.empty() || !plain_field(sites)) {
    ACE_ERROR((LM_ERROR, "The sites of VRM %s are not known ('%s'); the run of VM %s is not "
               "recorded.\n", vrm.c_str(), sites.c_str(), vm_uuid.c_str()));
    return false;
  }
  const std::string folder = runs_folder(vm_uuid, true);
  if (folder.empty())
    return false;
  unsigned char id[16];
  uuid_binary(id);
  const std::string path = folder + "/" + uuid_binary_to_string(id);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "Failed to make the run record %s: %m.\n", path.c_str()));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to lock the run record %s: %m.\n", path.c_str()));
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    fd_ = fd;
    path_ = path;
    job_id_ = job_id;
    vrm_ = vrm;
    sites_ = sites;
    outstanding_.clear();
    damaged_ = false;
  }
  if (!append_i("job\t" + job_id + "\nvrm\t" + vrm + "\nsite\t" + sites + "\n") ||
      !sync_folder_i()) {
    close();
    return false;
  }
  return true;
}

bool Run_Journal::sync_folder_i() const
{
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    folder = path_.substr(0, path_.rfind('/'));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to sync the folder %s of the run records: %m.\n", folder.c_str()));
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool Run_Journal::is_open() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0;
}

bool Run_Journal::append_i(const std::string& line)
{
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0)
    return false;
  // One write of a short line on an O_APPEND file: it lands whole or, when the process dies
  // inside it, as a line without its end, which the reader drops.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fdatasync(fd_) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to write the run record %s: %m.\n", path_.c_str()));
    return false;
  }
  return true;
}

bool Run_Journal::add(const char* kind, const std::string& value, const std::string& extra)
{
  if (!plain_field(value) || !plain_field(extra) || value.empty()) {
    ACE_ERROR((LM_ERROR, "Refused to record the %s '%s': not a plain value.\n", kind,
               value.c_str()));
    return false;
  }
  if (!append_i(std::string("+\t") + kind + "\t" + value + "\t" + extra + "\n"))
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  outstanding_.push_back({kind, value, extra});
  return true;
}

bool Run_Journal::note_making(const char* kind, const std::string& what)
{
  if (!plain_field(what)) {
    ACE_ERROR((LM_ERROR, "Refused to record the making of a %s for '%s': not a plain value.\n",
               kind, what.c_str()));
    return false;
  }
  if (!append_i(std::string("?\t") + kind + "\t" + what + "\n")) {
    ACE_ERROR((LM_ERROR, "No %s is made for %s: the run record cannot be written.\n", kind,
               what.c_str()));
    return false;
  }
  return true;
}

bool Run_Journal::update(const char* kind, const std::string& value, const std::string& extra)
{
  if (!plain_field(extra)) {
    ACE_ERROR((LM_ERROR, "Refused to record '%s' for the %s %s: not a plain value.\n",
               extra.c_str(), kind, value.c_str()));
    return false;
  }
  if (!append_i(std::string("=\t") + kind + "\t" + value + "\t" + extra + "\n"))
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (Entry& e : outstanding_)
    if (e.kind == kind && e.value == value)
      e.extra = extra;
  return true;
}

bool Run_Journal::done(const char* kind, const std::string& value)
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Entry& e) {
      return e.kind == kind && e.value == value;
    });
    if (it == outstanding_.end())
      return true;
    outstanding_.erase(it);
  }
  return append_i(std::string("-\t") + kind + "\t" + value + "\n");
}

std::vector<Run_Journal::Entry> Run_Journal::outstanding() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return outstanding_;
}

void Run_Journal::close()
{
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0)
    return;
  // Unlinked while still locked, so that no later run takes a file that is going.
  if (outstanding_.empty() && !damaged_) {
    if (::unlink(path_.c_str()) != 0) {
      ACE_ERROR((LM_ERROR, "Failed to remove the run record %s: %m.\n", path_.c_str()));
    } else {
      const std::string folder = path_.substr(0, path_.rfind('/'));
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);  // best effort: a record that comes back is settled again, harmlessly
        ::close(dir);
      }
    }
  }
  ::close(fd_);
  fd_ = -1;
  path_.clear();
  outstanding_.clear();
}

bool Run_Journal::load_i()
{
  std::string text;
  {
    std::lock_guard<std::mutex> guard(lock_);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof(buf), static_cast<off_t>(text.size()));
      if (n < 0)
        return false;
      if (n == 0)
        break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > MAX_FILE)
        return false;
    }
  }
  std::string job;
  std::string vrm;
  std::string sites;
  std::vector<Entry> open_entries;
  bool damaged = false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t eol = text.find('\n', from);
    if (eol == std::string::npos)
      break;  // a line cut short, or the end
    const std::vector<std::string> f = split_tabs(text.substr(from, eol - from));
    from = eol + 1;
    if (f.size() == 2 && f[0] == "job") {
      job = f[1];
    } else if (f.size() == 2 && f[0] == "vrm") {
      vrm = f[1];
    } else if (f.size() == 2 && f[0] == "site") {
      sites = f[1];
    } else if (f.size() == 3 && f[0] == "?") {
      // what was about to be asked for: nothing to settle by itself
    } else if (f.size() == 4 && f[0] == "+" && !f[2].empty()) {
      open_entries.push_back({f[1], f[2], f[3]});
    } else if (f.size() == 4 && f[0] == "=") {
      for (Entry& e : open_entries)
        if (e.kind == f[1] && e.value == f[2])
          e.extra = f[3];
    } else if (f.size() == 3 && f[0] == "-") {
      const auto it = std::find_if(open_entries.begin(), open_entries.end(), [&](const Entry& e) {
        return e.kind == f[1] && e.value == f[2];
      });
      if (it != open_entries.end())
        open_entries.erase(it);
    } else {
      // One damaged line must not hide what the others record.
      ACE_ERROR((LM_WARNING, "Skipped line %B of the run record %s: it does not read.\n",
                 static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), '\n')),
                 path_.c_str()));
      damaged = true;
    }
  }
  // A line cut short by a kill goes, so that the next line appended is a line of its own.
  if (from < text.size()) {
    std::lock_guard<std::mutex> guard(lock_);
    if (::ftruncate(fd_, static_cast<off_t>(from)) != 0 || ::fdatasync(fd_) != 0) {
      ACE_ERROR((LM_ERROR, "Failed to cut the unfinished last line off the run record %s: %m.\n",
                 path_.c_str()));
      return false;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  job_id_ = job;
  vrm_ = vrm;
  sites_ = sites;
  outstanding_ = std::move(open_entries);
  damaged_ = damaged;
  return true;
}

std::vector<std::unique_ptr<Run_Journal>> Run_Journal::left_runs(const std::string& vm_uuid)
{
  std::vector<std::unique_ptr<Run_Journal>> out;
  const std::string folder = runs_folder(vm_uuid, false);
  if (folder.empty())
    return out;
  DIR* const dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return out;  // no run recorded yet
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (is_safe_path_name(e->d_name))
      names.push_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // A record is appended to and cut: never through a link to a file elsewhere.
    std::string refused;
    const int fd = open_state_file(path, "run record", O_RDWR | O_APPEND | O_CLOEXEC, 0, refused);
    if (fd < 0) {
      if (errno != ENOENT)  // else gone meanwhile
        ACE_ERROR((LM_ERROR, "%s.\n", refused.c_str()));
      continue;
    }
    struct stat st;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0 ||
        !S_ISREG(st.st_mode)) {
      ::close(fd);  // a live run's, or one its owner has just removed
      continue;
    }
    std::unique_ptr<Run_Journal> j(new (std::nothrow) Run_Journal);
    if (!j) {
      ::close(fd);
      break;
    }
    j->fd_ = fd;
    j->path_ = path;
    if (!j->load_i()) {
      ACE_ERROR((LM_ERROR, "The run record %s does not read; it is left as it is.\n", path.c_str()));
      std::lock_guard<std::mutex> guard(j->lock_);
      ::close(j->fd_);
      j->fd_ = -1;
      continue;
    }
    out.push_back(std::move(j));
  }
  return out;
}

} // namespace fusioncompute
