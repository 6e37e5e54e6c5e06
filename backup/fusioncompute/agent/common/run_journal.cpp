#include "backup/fusioncompute/agent/common/run_journal.h"

#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "platform/job/uuid.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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

const char TEMPORARY = '.';  // the first character of a record that is being made
const time_t SWEEP_AGE = 60;  // seconds before an unnamed record is taken for a killed run's

// The VM's runs folder, no link followed on the way. Null when it cannot be opened; logged
// unless it is merely missing (nothing recorded yet) and not to be made.
std::shared_ptr<State_Folder> runs_folder(const std::string& vm_uuid, bool create,
                                          std::string* why = nullptr)
{
  std::shared_ptr<State_Folder> runs = std::make_shared<State_Folder>();
  if (!is_safe_path_name(vm_uuid)) {
    ACE_ERROR((LM_ERROR, "The VM uuid '%s' is not a plain name; it cannot name a state folder.\n",
               vm_uuid.c_str()));
    if (why != nullptr)
      *why = "the VM uuid is not a plain name";
    errno = EINVAL;
    return nullptr;
  }
  std::string error;
  if (!runs->open({"fusioncompute", "vms", vm_uuid, "runs"}, create, 0750, error)) {
    const int err = errno;
    if (create || err != ENOENT)
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
    errno = err;
    if (why != nullptr)
      *why = error;
    return nullptr;
  }
  return runs;
}

// Removes a temporary file whose maker is gone (it holds no lock on it any more).
void sweep_temporary(const State_Folder& folder, const std::string& name)
{
  std::string error;
  const int fd = open_state_file_at(folder, name, "run record", O_RDONLY | O_CLOEXEC, 0, error);
  if (fd < 0) {
    if (errno != ENOENT)
      ACE_ERROR((LM_ERROR, "%s.\n", error.c_str()));
    return;
  }
  // A young one may be its maker's in the moment between making and locking it: taking it then
  // would only send the maker to a new name.
  struct stat st;
  const bool young = ::fstat(fd, &st) != 0 || ::time(nullptr) - st.st_mtime < SWEEP_AGE;
  if (!young && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
    ACE_ERROR((LM_ERROR, "Failed to remove the unfinished run record %s: %m.\n",
               folder.path_of(name).c_str()));
  ::close(fd);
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
  std::string why;
  const std::shared_ptr<State_Folder> folder = runs_folder(vm_uuid, true, &why);
  if (!folder) {
    set_error_i(why);
    return false;
  }
  const std::string head = "job\t" + job_id + "\nvrm\t" + vrm + "\nsite\t" + sites + "\n";
  // A scan may take a temporary file in the moment before it is locked: then a new name.
  enum { TRIES = 4 };
  for (int t = 0; t < TRIES; ++t) {
    unsigned char id[16];
    uuid_binary(id);
    const std::string name = uuid_binary_to_string(id);
    const std::string tmp = TEMPORARY + name;
    bool again = false;
    int err = 0;
    const int fd = make_locked_i(*folder, tmp, head, again, err);
    if (fd < 0 && again)
      continue;
    if (fd < 0) {
      set_error_i(std::strerror(err));
      return false;
    }
    // The descriptor and its lock go with the file to its name.
    if (::renameat(folder->fd(), tmp.c_str(), folder->fd(), name.c_str()) != 0) {
      set_error_i(std::strerror(errno));
      ACE_ERROR((LM_ERROR, "Failed to name the run record %s: %m.\n",
                 folder->path_of(name).c_str()));
      ::unlinkat(folder->fd(), tmp.c_str(), 0);
      ::close(fd);
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      fd_ = fd;
      folder_ = folder;
      name_ = name;
      path_ = folder->path_of(name);
      job_id_ = job_id;
      vrm_ = vrm;
      sites_ = sites;
      outstanding_.clear();
      damaged_ = false;
      own_ = true;
      ended_ = false;
    }
    if (!sync_folder_i()) {
      const std::string why = std::strerror(errno);
      close();
      set_error_i(why);
      return false;
    }
    return true;
  }
  ACE_ERROR((LM_ERROR, "Failed to make a run record in %s: scans kept taking it.\n",
             folder->path().c_str()));
  set_error_i("scans kept taking it");
  return false;
}

int Run_Journal::make_locked_i(const State_Folder& folder, const std::string& tmp,
                               const std::string& head, bool& again, int& err)
{
  const std::string path = folder.path_of(tmp);
  const int fd = ::openat(folder.fd(), tmp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    err = errno;
    ACE_ERROR((LM_ERROR, "Failed to make the run record %s: %m.\n", path.c_str()));
    return -1;
  }
  // A scan that holds it, or removed it already, was first: the file is the scan's to remove.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    ::close(fd);
    again = err == EWOULDBLOCK;
    if (!again)
      ACE_ERROR((LM_ERROR, "Failed to lock the run record %s: %s.\n", path.c_str(),
                 std::strerror(err)));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
    ::close(fd);
    again = true;
    return -1;
  }
  const ssize_t n = ::write(fd, head.data(), head.size());
  if (n < 0)
    err = errno;
  else if (static_cast<std::size_t>(n) < head.size())
    // A short write on a full disk says no more: the reason is asked of a write of the rest.
    err = ::write(fd, head.data() + n, head.size() - static_cast<std::size_t>(n)) < 0 ? errno : EIO;
  else if (::fdatasync(fd) != 0)
    err = errno;
  if (err != 0) {
    ACE_ERROR((LM_ERROR, "Failed to write the run record %s: %s.\n", path.c_str(),
               std::strerror(err)));
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Run_Journal::sync_folder_i() const
{
  std::shared_ptr<const State_Folder> folder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    folder = folder_;
  }
  if (!folder || !folder->sync()) {
    ACE_ERROR((LM_ERROR, "Failed to sync the folder %s of the run records: %m.\n",
               folder ? folder->path().c_str() : "?"));
    return false;
  }
  return true;
}

void Run_Journal::set_error_i(const std::string& why)
{
  std::lock_guard<std::mutex> guard(lock_);
  error_ = why;
}

std::string Run_Journal::error() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

bool Run_Journal::is_open() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0;
}

bool Run_Journal::append_i(const std::string& line)
{
  std::lock_guard<std::mutex> guard(lock_);
  return write_line_i(line.data(), line.size());
}

bool Run_Journal::write_line_i(const char* data, std::size_t size)
{
  if (fd_ < 0)
    return false;
  if (torn_) {
    ACE_ERROR((LM_ERROR, "Refused to write the run record %s: a line that failed is still in it.\n",
               path_.c_str()));
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to write the run record %s: %m.\n", path_.c_str()));
    return false;
  }
  // A short line on an O_APPEND file lands whole or, when the process dies inside the write, as
  // a line without its end, which the reader drops. A short write is followed by one for the
  // rest, which lands or says why it cannot (a full disk).
  std::size_t done = 0;
  ssize_t n = 0;
  while (done < size && ((n = ::write(fd_, data + done, size - done)) > 0 || (n < 0 && errno == EINTR)))
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  if (done == size && ::fdatasync(fd_) == 0) {
    error_.clear();
    return true;
  }
  error_ = n == 0 && done < size ? std::string("the write stopped short") : std::strerror(errno);
  ACE_ERROR((LM_ERROR, "Failed to write the run record %s: %s (%B of %B bytes were written).\n",
             path_.c_str(), error_.c_str(), done, size));
  // What did land of the line goes again: a later line would join it, and the joined line
  // would hide both entries from every later run.
  if (::ftruncate(fd_, st.st_size) != 0 || ::fdatasync(fd_) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to cut the failed line off the run record %s: %m; nothing more is "
               "written to it.\n", path_.c_str()));
    torn_ = true;  // the partial line stays last, where the next reader cuts it off
  }
  return false;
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
  outstanding_.push_back({kind, value, extra, ended_});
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
  const auto find = [&] {
    return std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Entry& e) {
      return e.kind == kind && e.value == value;
    });
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (find() == outstanding_.end())
      return true;
  }
  // Struck off only once the line is written: otherwise the file still holds the thing while
  // this run believes it settled, and a later try would find nothing left to write.
  if (!append_i(std::string("-\t") + kind + "\t" + value + "\n"))
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = find();
  if (it != outstanding_.end())
    outstanding_.erase(it);
  return true;
}

bool Run_Journal::ended() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return ended_;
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
  if (outstanding_.empty() && !damaged_ && folder_) {
    own_ = false;
    if (::unlinkat(folder_->fd(), name_.c_str(), 0) != 0)
      ACE_ERROR((LM_ERROR, "Failed to remove the run record %s: %m.\n", path_.c_str()));
    else
      folder_->sync();  // best effort: a record that comes back is settled again, harmlessly
  }
  // What stays was left by a run that ended, not by a killed one: later runs say which.
  if (own_ && !ended_) {
    static const char end_line[] = "end\n";
    if (!write_line_i(end_line, sizeof end_line - 1))
      ACE_ERROR((LM_WARNING, "The run record %s has no end line.\n", path_.c_str()));
  }
  ::close(fd_);
  fd_ = -1;
  folder_.reset();
  name_.clear();
  path_.clear();
  outstanding_.clear();
  own_ = false;
  torn_ = false;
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
  const Parsed parsed = parse_i(text, path_);
  const std::size_t from = parsed.cut;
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
  job_id_ = parsed.job;
  vrm_ = parsed.vrm;
  sites_ = parsed.sites;
  outstanding_ = parsed.outstanding;
  damaged_ = parsed.damaged;
  ended_ = parsed.ended;
  return true;
}

Run_Journal::Parsed Run_Journal::parse_i(const std::string& text, const std::string& path)
{
  Parsed p;
  std::vector<Entry>& open_entries = p.outstanding;
  std::size_t from = 0;
  for (;;) {
    const std::size_t eol = text.find('\n', from);
    if (eol == std::string::npos)
      break;  // a line cut short, or the end
    const std::vector<std::string> f = split_tabs(text.substr(from, eol - from));
    from = eol + 1;
    if (f.size() == 2 && f[0] == "job") {
      p.job = f[1];
    } else if (f.size() == 2 && f[0] == "vrm") {
      p.vrm = f[1];
    } else if (f.size() == 1 && f[0] == "end") {
      p.ended = true;
    } else if (f.size() == 2 && f[0] == "site") {
      p.sites = f[1];
    } else if (f.size() == 3 && f[0] == "?") {
      // what was about to be asked for: nothing to settle by itself
    } else if (f.size() == 4 && f[0] == "+" && !f[2].empty()) {
      open_entries.push_back({f[1], f[2], f[3], p.ended});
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
                 path.c_str()));
      p.damaged = true;
    }
  }
  p.cut = from;
  return p;
}

std::unique_ptr<Run_Journal> Run_Journal::take_i(int fd, const std::shared_ptr<State_Folder>& folder,
                                                 const std::string& name)
{
  std::unique_ptr<Run_Journal> j(new (std::nothrow) Run_Journal);
  if (!j) {
    ::close(fd);
    return nullptr;
  }
  j->fd_ = fd;
  j->folder_ = folder;
  j->name_ = name;
  j->path_ = folder->path_of(name);
  if (!j->load_i()) {
    ACE_ERROR((LM_ERROR, "The run record %s does not read; it is left as it is.\n", j->path_.c_str()));
    std::lock_guard<std::mutex> guard(j->lock_);
    ::close(j->fd_);
    j->fd_ = -1;
    return nullptr;
  }
  return j;
}

Run_Journal::Held Run_Journal::read_held_i(int fd, const State_Folder& folder, const std::string& name)
{
  Held h;
  h.pid = flock_holder(fd);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0 &&
         text.size() <= MAX_FILE)
    text.append(buf, static_cast<std::size_t>(n));
  if (n < 0 || text.size() > MAX_FILE) {
    h.damaged = true;  // unread, it may name anything
    return h;
  }
  Parsed p = parse_i(text, folder.path_of(name));
  h.job_id = std::move(p.job);
  h.vrm = std::move(p.vrm);
  h.sites = std::move(p.sites);
  h.outstanding = std::move(p.outstanding);
  h.damaged = p.damaged;
  return h;
}

Run_Journal::Look Run_Journal::look(const std::string& vm_uuid, const Run_Journal* own)
{
  Look out;
  std::string why;
  const std::shared_ptr<State_Folder> folder = runs_folder(vm_uuid, false, &why);
  if (!folder) {
    if (errno != ENOENT)  // else no run recorded yet
      out.unread.push_back(why);
    return out;
  }
  std::vector<std::string> names;
  if (!folder->list(names)) {
    const int err = errno;
    ACE_ERROR((LM_ERROR, "Failed to list the run records in %s: %s.\n", folder->path().c_str(),
               std::strerror(err)));
    out.unread.push_back("Failed to list the run records in " + folder->path() + ": " +
                         std::strerror(err));
    return out;
  }
  std::string own_name;
  if (own != nullptr) {
    std::lock_guard<std::mutex> guard(own->lock_);
    if (own->folder_ && own->folder_->path() == folder->path())
      own_name = own->name_;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!is_safe_path_name(name) || name == own_name)
      continue;
    if (name[0] == TEMPORARY) {
      sweep_temporary(*folder, name);
      continue;
    }
    // A record is appended to and cut: never through a link to a file elsewhere.
    std::string refused;
    const int fd =
        open_state_file_at(*folder, name, "run record", O_RDWR | O_APPEND | O_CLOEXEC, 0, refused);
    if (fd < 0) {
      if (errno != ENOENT) {  // else gone meanwhile
        ACE_ERROR((LM_ERROR, "%s.\n", refused.c_str()));
        out.unread.push_back(refused);
      }
      continue;
    }
    // The one decision about this record in this look: what the lock refuses is held, even if
    // it is let go a moment later (the next look takes it then).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        ACE_ERROR((LM_WARNING, "Failed to lock the run record %s: %m; it counts as held.\n",
                   folder->path_of(name).c_str()));
      out.held.push_back(read_held_i(fd, *folder, name));
      ::close(fd);
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, "Failed to inspect the run record %s: %s.\n",
                 folder->path_of(name).c_str(), std::strerror(err)));
      out.unread.push_back("Failed to inspect the run record " + folder->path_of(name) + ": " +
                           std::strerror(err));
      ::close(fd);
      continue;
    }
    if (st.st_nlink == 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);  // its owner has just removed it
      continue;
    }
    std::unique_ptr<Run_Journal> j = take_i(fd, folder, name);
    if (j)
      out.taken.push_back(std::move(j));
    else
      out.unread.push_back("The run record " + folder->path_of(name) + " does not read");
  }
  return out;
}

std::vector<std::unique_ptr<Run_Journal>> Run_Journal::left_runs(const std::string& vm_uuid)
{
  return look(vm_uuid).taken;
}

} // namespace fusioncompute
