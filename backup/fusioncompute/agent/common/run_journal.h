#pragma once
// What one run of a VM makes that would outlive it unless cleaned up (a VM snapshot, a backup
// resource, a chunk image, a VM created for a restore), written down before the thing is made
// (as soon as VRM names it), so that the next run of that VM finds and removes what a run killed
// outright left behind.
//
//   <VM state folder>/runs/<run id>     one line per event, appended and synced:
//     "job\t<job id>\n"                 first line
//     "vrm\t<host:port>\n"              the VRM the run works through (none in older records)
//     "site\t<id>[,<id>...]\n"          that VRM's sites, sorted: what names it however its
//                                       address is written (none in older records)
//     "?\t<kind>\t<what>\n"             about to ask for one (proves the record can be written)
//     "+\t<kind>\t<value>\t<extra>\n"   about to be made (or just named by VRM)
//     "=\t<kind>\t<value>\t<extra>\n"   more is known of it (a created VM's uuid)
//     "-\t<kind>\t<value>\n"            cleaned up, or handed on (a committed set's snapshot)
//     "end\n"                           the run ended, leaving what is outstanding (none: killed)
//
// A run holds an flock on its own file while it lives; the kernel drops it when the process
// dies, which tells a killed run's file from a live one. A record is made under a name that
// starts with "." (which scans pass by), locked, given its first lines and only then renamed to
// its run id, so that no scan ever sees a record its run does not hold yet; a scan removes such
// a temporary file a minute old that nobody holds (its run was killed before it recorded
// anything). A file whose last line was cut short
// by the kill is read without that line (the thing was not made yet), and the cut line is cut
// off the file, so that the next line appended starts a line of its own. A line whose write
// fails (a full file system) is cut off at once, so the record stays as it was and the run's view
// of it stays true; a record that cannot even be cut is written no more. A line that does not
// parse is skipped with a warning; such a file is never removed, for someone to look at. Values
// never hold a tab or a line break: add() refuses them.
#include "platform/runtime/state_folder.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fusioncompute {

class Run_Journal {
public:
  struct Entry {
    std::string kind;
    std::string value;
    std::string extra;
    // Written by a later run after the record's run ended (a VM it proved made by a request
    // whose answer the ended run never read): that run never knew of it.
    bool after_end = false;
  };

  // Kinds.
  static const char* const SNAPSHOT;  // value: snapshot URI
  static const char* const RESOURCE;  // value: backup resource URI
  static const char* const IMAGE;     // value: image location in the pool; extra: pool folder
                                      // and set uuid, joined by '|'
  static const char* const CREATED_VM;  // value: URI of a VM a restore created; extra: its
                                        // uuid (once known) and name, joined by '|'
  static const char* const VM_REQUEST;  // value: the name a VM is asked for under, until VRM
                                        // names the VM; extra: the site's VM list URI and the
                                        // URIs of the VMs of that name before the request,
                                        // joined by '|'

  Run_Journal() = default;
  ~Run_Journal();
  Run_Journal(const Run_Journal&) = delete;
  Run_Journal& operator=(const Run_Journal&) = delete;

  // Starts this run's file in the VM's state folder, locked, naming the VRM of the run (see
  // vrm_identity) and its sites (see read_vrm_sites). False (logged) when the uuid, job id, VRM
  // or sites are no plain name (no sites: the run cannot tell its VRM) or the file cannot be
  // made.
  bool open(const std::string& vm_uuid, const std::string& job_id, const std::string& vrm,
            const std::string& sites);
  bool is_open() const;
  // Why the last open or write failed ("No space left on device"); empty after one that did not.
  std::string error() const;
  // Appends and syncs; safe from several threads. False (logged) when it could not be written.
  bool add(const char* kind, const std::string& value, const std::string& extra = std::string());
  // Writes that a thing of `kind` is about to be asked for. False (logged): the record cannot be
  // written, so the thing must not be made.
  bool note_making(const char* kind, const std::string& what);
  // Replaces the extra of an outstanding entry. False (logged) when it could not be written.
  bool update(const char* kind, const std::string& value, const std::string& extra);
  bool done(const char* kind, const std::string& value);
  // What was added and not yet done, in order.
  std::vector<Entry> outstanding() const;
  const std::string& job_id() const { return job_id_; }
  // The VRM the run worked through; empty in records of older versions.
  const std::string& vrm() const { return vrm_; }
  // Whether the run that made the record ended (and left what is outstanding on purpose, or
  // because it could not remove it), rather than being killed.
  bool ended() const;
  // The sites of that VRM ("<id>[,<id>...]"); empty in records of older versions.
  const std::string& sites() const { return sites_; }
  // Ends the record: the file goes when nothing is outstanding; otherwise it stays for the next
  // run of the VM. The lock goes either way.
  void close();

  // What a record that another run holds says now (read, never written or locked).
  struct Held {
    std::string job_id;
    std::string vrm;    // its "vrm" and "site" lines, as vrm() and sites() give them
    std::string sites;
    std::vector<Entry> outstanding;
    bool damaged = false;  // a line did not parse, or the file did not read: it may name anything
    pid_t pid = 0;         // the process that holds it (0 when it cannot be told)
  };
  // One look at the VM's records: each one is either taken (its lock was free: its run is over;
  // opened and locked for the caller) or held (a live run, or another run settling it, holds it).
  // A record is never both, nor neither: what the lock refused is held for this look, whatever
  // a later look would say. `own` (may be null) is the caller's own record, which is neither.
  // What the look could not read (the runs folder cannot be opened or listed, a record cannot
  // be opened or read; one that is gone is not missed) is in `unread`, each with why (logged):
  // such a record may name anything.
  struct Look {
    std::vector<std::unique_ptr<Run_Journal>> taken;
    std::vector<Held> held;
    std::vector<std::string> unread;
  };
  static Look look(const std::string& vm_uuid, const Run_Journal* own = nullptr);
  // The records of the VM's runs that are over (look's `taken`); files that do not read are
  // skipped with a log line.
  static std::vector<std::unique_ptr<Run_Journal>> left_runs(const std::string& vm_uuid);
private:
  bool append_i(const std::string& line);
  // Appends one line and syncs it, lock_ held. A line that fails leaves the file as it was
  // before it (what landed is cut off again); when even the cut fails, the record is torn.
  bool write_line_i(const char* data, std::size_t size);
  bool load_i();
  // Reads the lines of a record: job, VRM, what is outstanding, whether it ended or holds a line
  // that does not parse. `cut` is where a last line cut short begins (text's size when none).
  struct Parsed {
    std::string job;
    std::string vrm;
    std::string sites;
    std::vector<Entry> outstanding;
    bool damaged = false;
    bool ended = false;
    std::size_t cut = 0;
  };
  static Parsed parse_i(const std::string& text, const std::string& path);
  // Takes the record in `fd` (locked by the caller) for a run that is over; null when it does
  // not read (logged, fd closed).
  static std::unique_ptr<Run_Journal> take_i(int fd, const std::shared_ptr<State_Folder>& folder,
                                             const std::string& name);
  // What a record held by another run says (read only).
  static Held read_held_i(int fd, const State_Folder& folder, const std::string& name);
  // Syncs the folder that holds the file, so that a new (or removed) file survives a power loss.
  bool sync_folder_i() const;
  // Makes the file under a temporary name, locks it and writes its first lines; -1 when that
  // failed (logged), or when a scan took the temporary file first (`again`: try a new name).
  static int make_locked_i(const State_Folder& folder, const std::string& tmp,
                           const std::string& head, bool& again, int& err);
  void set_error_i(const std::string& why);

  mutable std::mutex lock_;  // guards the members below while workers add
  int fd_ = -1;
  std::shared_ptr<const State_Folder> folder_;  // the runs folder the file lies in
  std::string name_;                            // the file's name in it
  std::string path_;
  std::string job_id_;
  std::string vrm_;
  std::string sites_;
  std::vector<Entry> outstanding_;
  bool damaged_ = false;  // a line did not parse: the file stays whatever is outstanding
  bool own_ = false;      // made by this run (open), not taken over from a run that is over
  bool ended_ = false;    // the record holds "end"
  std::string error_;     // why the last open or write failed
  bool torn_ = false;     // a failed line could not be cut off: nothing more is written, so
                          // that no line joins it (it stays last, and a reader drops it)
};

} // namespace fusioncompute
