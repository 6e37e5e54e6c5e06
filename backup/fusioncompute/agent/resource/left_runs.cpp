#include "backup/fusioncompute/agent/resource/left_runs.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/fusioncompute/agent/common/committed_pieces.h"
#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/same_vrm.h"
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vm_lock.h"
#include "backup/fusioncompute/agent/common/vm_lookup.h"
#include "backup/fusioncompute/agent/common/vrm_sites.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/resource/fusioncompute_resource.h"
#include "backup/fusioncompute/agent/resource/vm_request.h"
#include "backup/qorv/countdown_timer.h"
#include "platform/catalog/catalog_operator.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace fusioncompute {

namespace {

constexpr int HTTP_STATUS_NOT_FOUND = 404;

// "<a>|<b>": the part before the first '|' and the rest (names may hold a '|').
std::pair<std::string, std::string> split_extra(const std::string& extra)
{
  const std::size_t bar = extra.find('|');
  if (bar == std::string::npos)
    return {extra, std::string()};
  return {extra.substr(0, bar), extra.substr(bar + 1)};
}

} // namespace

std::string Left_Run_Cleaner::made_by(const Run_Journal& journal, const Run_Journal::Entry& e,
                                      const char* what) const
{
  std::string who = std::string("a ") + what + " of job " + journal.job_id();
  // A run's own record has no "end" line yet: it is still running.
  if (&journal == own_)
    return who + " (this run)";
  if (!journal.ended())
    return who + " which did not end";
  return who + (e.after_end ? " which ended without learning of it" : " which ended without removing it");
}

Left_Run_Cleaner::Left_Run_Cleaner(const VM_Base_Param& param, FusionCompute_VCenter& vcenter,
                                   std::string vm_uuid, Scope scope,
                                   std::function<bool()> cancelled)
  : param(param), vcenter(vcenter), vm_uuid(std::move(vm_uuid)), scope(scope),
    cancelled(std::move(cancelled)), vrm_id(vrm_identity(param.vrm_info_))
{
}

const std::string& Left_Run_Cleaner::vrm_sites()
{
  if (!sites_read_) {
    sites_read_ = true;
    if (!read_vrm_sites(vcenter, vrm_sites_))
      vrm_sites_.clear();
  }
  return vrm_sites_;
}

bool Left_Run_Cleaner::load_sets_i()
{
  if (sets_loaded_)
    return true;
  RESTful_Catalog_Operator op(param.backupd_host_, param.backupd_port_, param.backupd_ssl_,
                              param.access_key_, -1, param.max_seconds_retry_);
  json_spirit::Object q;
  q["vm_uuid"] = vm_uuid;
  json_spirit::Value body;
  if (!op.get_view("fusioncompute", "catalogs", q, body) ||
      body.type() != json_spirit::array_type) {
    ACE_ERROR((LM_ERROR, "Failed to read the backup sets of VM %s: what earlier runs left stays for now.\n",
               vm_uuid.c_str()));
    return false;
  }
  for (const json_spirit::Value& v : body.get_array()) {
    FusionCompute_Backup_Set s;
    if (v.type() != json_spirit::obj_type || !load_backup_set(v.get_obj(), s)) {
      ACE_ERROR((LM_ERROR, "A backup set of VM %s does not load: what earlier runs left stays for now.\n",
                 vm_uuid.c_str()));
      return false;
    }
    std::string uri;
    if (!s.snapshot_urn.empty() && urn_to_uri(s.snapshot_urn, uri))
      set_snapshot_uris_.push_back(uri);
    set_uuids_.push_back(s.uuid);
    sets_.push_back(std::move(s));
  }
  sets_loaded_ = true;
  return true;
}

std::string Left_Run_Cleaner::created_vm_extra(const std::string& uuid, const std::string& name)
{
  return uuid + "|" + name;
}

void Left_Run_Cleaner::stands_in_way_i(const Run_Journal& journal, const std::string& name,
                                       const std::string& uri, const std::string& why,
                                       bool found_later)
{
  in_way_.push_back({name, uri, journal.job_id(), why, journal.ended(), std::string(), found_later});
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_request_i(Run_Journal& journal,
                                                             const Run_Journal::Entry& e)
{
  // The run asked VRM for a VM and never learnt its address: only a VM proven to be what it
  // asked for is taken for its VM. Any other VM of that name may be anyone's.
  VM_Request request;
  if (!request.parse(e.value, e.extra)) {
    ACE_ERROR((LM_WARNING, "A restore of job %s asked VRM for a VM named '%s' and never learnt its "
               "address; its record holds nothing that proves a VM its own, so no VM of that name "
               "is taken for it, and the record goes.\n", journal.job_id().c_str(), e.value.c_str()));
    return Outcome::settled;
  }
  const VM_Request_Match m = match_vm_request(vcenter, request);
  if (m.result == VM_Request_Match::unknown) {
    ACE_ERROR((LM_ERROR, "Cannot tell whether a restore of job %s made a VM named '%s' (%s); its "
               "record stays for the next run.\n", journal.job_id().c_str(), e.value.c_str(),
               m.why.c_str()));
    if (scope == Scope::created_vms && e.value == new_name_)
      stands_in_way_i(journal, e.value, std::string(),
                      "whether an earlier restore made a VM of that name cannot be told now", true);
    return Outcome::kept;
  }
  if (m.result == VM_Request_Match::none) {
    // VRM lists a VM as soon as it takes the request; the run that asked is over, so a VM that
    // is not there now never comes.
    ACE_DEBUG((LM_INFO, "No VM named '%s' is the one a restore of job %s asked for: VRM did not "
               "make it, and the record of the request goes.\n", e.value.c_str(),
               journal.job_id().c_str()));
    return Outcome::settled;
  }
  for (const Run_Journal::Entry& o : journal.outstanding())
    if (o.kind == Run_Journal::CREATED_VM && o.value == m.uri)
      return Outcome::settled;
  ACE_DEBUG((LM_INFO, "The VM %s(%s) named '%s' is the one a restore of job %s asked for.\n",
             m.uri.c_str(), m.uuid.c_str(), e.value.c_str(), journal.job_id().c_str()));
  return journal.add(Run_Journal::CREATED_VM, m.uri, created_vm_extra(m.uuid, e.value))
             ? Outcome::settled
             : Outcome::failed;
}

bool Left_Run_Cleaner::release_on_vm_i(const std::string& uuid, const std::string& what)
{
  if (uuid.empty() || uuid == vm_uuid)
    return true;
  Left_Run_Cleaner inner(param, vcenter, uuid, Scope::run_things, cancelled);
  std::string unread;
  const std::size_t left = inner.settle_left_runs(&unread);
  if (!unread.empty()) {
    // A record that does not read may list a backup resource that VRM keeps: the record of the
    // VM stays until it reads.
    ACE_ERROR((LM_ERROR, "The run records of the VM %s cannot all be read (%s): what they list may "
               "not be released, so its record stays for the next run.\n", what.c_str(),
               unread.c_str()));
    return false;
  }
  if (left == 0)
    return true;
  ACE_ERROR((LM_ERROR, "What killed runs made on the VM %s could not all be released; the next run "
             "tries again.\n", what.c_str()));
  return false;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_created_vm_i(const Run_Journal& journal,
                                                                const Run_Journal::Entry& e)
{
  const std::string& uri = e.value;
  const std::pair<std::string, std::string> made = split_extra(e.extra);  // uuid, name
  // Its recorded name, else (records of older versions) the name it has now; a name not known
  // stands in the way of any.
  const auto in_way_if_named = [&](const std::string& now_name, const std::string& why) {
    if (scope != Scope::created_vms || new_name_.empty())
      return;
    const std::string& name = made.second.empty() ? now_name : made.second;
    if (name.empty() || name == new_name_)
      stands_in_way_i(journal, name.empty() ? new_name_ : name, uri, why, e.after_end);
  };
  if (!check_vrm_uri(uri)) {
    ACE_ERROR((LM_ERROR, "The record of a VM a restore made names no VM address ('%s'); it is "
               "kept.\n", uri.c_str()));
    return Outcome::kept;
  }
  const std::string by = made_by(journal, e, "restore");
  FusionCompute_VM vm;
  std::string why;
  const VM_Lookup found = look_up_vm(vcenter, uri, vm, why);
  if (found == VM_Lookup::gone) {
    ACE_DEBUG((LM_INFO, "The VM %s made by %s is gone.\n", uri.c_str(), by.c_str()));
    // Deleted by hand before any run came: what a killed servant made on its volumes is
    // still VRM's until released ("not found" counts as released).
    return release_on_vm_i(made.first, uri) ? Outcome::settled : Outcome::failed;
  }
  if (found == VM_Lookup::failed) {
    ACE_ERROR((LM_ERROR, "Failed to look up the VM %s made by %s (%s); its record stays for the "
               "next run.\n", uri.c_str(), by.c_str(), why.c_str()));
    in_way_if_named(made.second, "it could not be looked up: " + why);
    return Outcome::kept;
  }
  if (!made.first.empty() && vm.uuid() != made.first) {
    ACE_ERROR((LM_WARNING, "The VM at %s is %s(%s), not the VM %s that a restore made: it is left "
               "alone and its record kept.\n", uri.c_str(), vm.name().c_str(), vm.uuid().c_str(),
               made.first.c_str()));
    return Outcome::kept;
  }
  std::string unread;
  const Restored_Mark mark = look_up_restored_mark(vm.uuid(), unread);
  if (mark == Restored_Mark::marked) {
    ACE_DEBUG((LM_INFO, "The VM %s(%s) was restored to its end: it is the user's.\n",
               vm.name().c_str(), uri.c_str()));
    return Outcome::settled;
  }
  if (mark == Restored_Mark::unknown) {
    // Finished or half-made, it cannot be told: as when VRM's look fails.
    ACE_ERROR((LM_ERROR, "Cannot tell whether the VM %s made by %s was restored to its end: its "
               "\"restored\" mark cannot be read (%s); its record stays for the next run.\n",
               uri.c_str(), by.c_str(), unread.c_str()));
    in_way_if_named(vm.name(), "its \"restored\" mark cannot be read: " + unread);
    return Outcome::kept;
  }
  // The restore that wrote into it may have been killed holding backup resources on its
  // volumes: they go, whatever becomes of the VM.
  if (scope == Scope::created_vms)
    release_on_vm_i(vm.uuid(), vm.name() + "(" + uri + ")");
  if (!made.second.empty() && vm.name() != made.second) {
    ACE_DEBUG((LM_INFO, "The VM %s made by %s as '%s' is now named '%s': the user took it over, "
               "and it is no longer recorded.\n", uri.c_str(), by.c_str(), made.second.c_str(),
               vm.name().c_str()));
    return Outcome::settled;
  }
  if (scope == Scope::run_things) {
    ACE_ERROR((LM_WARNING, "The VM %s(%s) that a restore of job %s made and never finished is left "
               "as it is: no run deletes a VM, as it may be in use. Delete it by hand if it is "
               "not; if it is, rename it: either settles it.\n", vm.name().c_str(), uri.c_str(),
               journal.job_id().c_str()));
    return Outcome::kept;
  }
  in_way_if_named(vm.name(), std::string());
  return Outcome::kept;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_snapshot_i(const Run_Journal& journal,
                                                              const Run_Journal::Entry& e)
{
  const std::string by = made_by(journal, e, "run");
  if (!load_sets_i())
    return Outcome::failed;
  if (std::find(set_snapshot_uris_.begin(), set_snapshot_uris_.end(), e.value) !=
      set_snapshot_uris_.end())
    return Outcome::settled;  // a committed set's: the sweep decides about it
  // Only a backup snapshot this system made goes: whatever answers at the address now (a user's
  // snapshot, one of another type) is left alone with its record.
  const std::shared_ptr<Vrm> vrm = vcenter.vrm().lock();
  if (vrm == nullptr)
    return Outcome::failed;
  json_spirit::Value body;
  int status = 0;
  if (!vrm->get(e.value.c_str(), body, false, &status)) {
    RESTful_Error err;
    if (status == HTTP_STATUS_NOT_FOUND ||
        (body.type() == json_spirit::obj_type && (err << body) &&
         err.parse_code() == VRM_ERR_SNAP_NOT_FOUND)) {
      ACE_DEBUG((LM_INFO, "The snapshot %s made by %s is gone already.\n", e.value.c_str(),
                 by.c_str()));
      return Outcome::settled;
    }
    ACE_ERROR((LM_ERROR, "Failed to look up the snapshot %s made by %s (%s); its record stays for "
               "the next run.\n", e.value.c_str(), by.c_str(), refusal_text(status, body).c_str()));
    return Outcome::failed;
  }
  VM_Snapshot snap;
  if (!snap.load(body)) {
    ACE_ERROR((LM_ERROR, "VRM's answer for the snapshot %s made by %s does not read; its record "
               "stays for the next run.\n", e.value.c_str(), by.c_str()));
    return Outcome::failed;
  }
  if (snap.type != Snapshot_Manager::DEFAULT_SNAPSHOT_TYPE || !is_backup_snapshot_name(snap.name)) {
    ACE_ERROR((LM_WARNING, "The snapshot at %s is %s of type '%s', not a backup snapshot a run made: "
               "it is left alone and its record kept.\n", e.value.c_str(), snap.name.c_str(),
               snap.type.c_str()));
    return Outcome::kept;
  }
  // Deleting a snapshot that is gone meanwhile succeeds: only "not found" reads as gone.
  Snapshot_Manager mgr(vcenter.vrm(), cancelled);
  bool forbidden = false;
  if (!mgr.del(e.value, param.retry_.max_waiting_timeout, &forbidden) || forbidden) {
    ACE_ERROR((LM_ERROR, "Failed to delete the snapshot %s made by %s.\n", e.value.c_str(),
               by.c_str()));
    return Outcome::failed;
  }
  ACE_DEBUG((LM_INFO, "Deleted the snapshot %s made by %s.\n", e.value.c_str(), by.c_str()));
  return Outcome::settled;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_image_i(const Run_Journal::Entry& e)
{
  const std::size_t bar = e.extra.rfind('|');
  if (bar == std::string::npos) {
    ACE_ERROR((LM_ERROR, "The record of the image %s names no pool; it is kept.\n", e.value.c_str()));
    return Outcome::kept;
  }
  const std::string pool = e.extra.substr(0, bar);
  const std::string set_uuid = e.extra.substr(bar + 1);
  if (!load_sets_i())
    return Outcome::failed;
  if (std::find(set_uuids_.begin(), set_uuids_.end(), set_uuid) != set_uuids_.end())
    return Outcome::settled;  // committed: the set names it
  if (const FusionCompute_Backup_Set* s = set_naming_piece(sets_, e.value)) {
    ACE_ERROR((LM_WARNING, "The image %s is named by the committed backup set %s(%s), not by the "
               "set %s of the backup which recorded it: it is left alone.\n", e.value.c_str(),
               s->name.c_str(), s->uuid.c_str(), set_uuid.c_str()));
    return Outcome::settled;
  }
  // Only an image whose header names the set the run wrote is that run's to remove.
  Client_IO_Ex io;
  if (!io.connect(pool, param.io_opts_)) {
    ACE_ERROR((LM_ERROR, "Failed to remove the image %s that a backup which did not commit wrote: %s.\n",
               e.value.c_str(), io.error_text()));
    return Outcome::failed;
  }
  if (!io.open(e.value, Client_IO::OPEN_READ, 0, 0)) {
    if (io.error_code() == ENOENT)
      return Outcome::settled;  // never written, or removed already
    ACE_ERROR((LM_ERROR, "Failed to look at the image %s that a backup which did not commit wrote "
               "(%s); its record stays for the next run.\n", e.value.c_str(), io.error_text()));
    return Outcome::failed;
  }
  Image_Block_Reader::Info info;
  const bool read = Image_Block_Reader::read_info(io, info);
  const std::string why = io.error_text();
  io.close();
  if (!read) {
    ACE_ERROR((LM_ERROR, "The image %s that a backup which did not commit recorded does not read "
               "(%s): it is kept with its record.\n", e.value.c_str(), why.c_str()));
    return Outcome::failed;
  }
  const std::string owner = uuid_binary_to_string(info.set_uuid);
  if (owner != set_uuid) {
    ACE_ERROR((LM_WARNING, "The image %s belongs to backup set %s, not to the set %s of the backup "
               "which recorded it: it is left alone.\n", e.value.c_str(), owner.c_str(),
               set_uuid.c_str()));
    return Outcome::settled;
  }
  if (!io.remove(e.value)) {
    ACE_ERROR((LM_ERROR, "Failed to remove the image %s that a backup which did not commit wrote: %s.\n",
               e.value.c_str(), io.error_text()));
    return Outcome::failed;
  }
  ACE_DEBUG((LM_INFO, "Removed the image %s that a backup which did not commit wrote.\n",
             e.value.c_str()));
  return Outcome::settled;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_image_leftovers_i(const Run_Journal::Entry& e)
{
  const std::size_t bar = e.extra.rfind('|');
  const std::size_t slash = e.value.rfind('/');
  if (bar == std::string::npos || slash == std::string::npos)
    return Outcome::settled;  // no place of a run's to look in
  const std::string pool = e.extra.substr(0, bar);
  const std::string set_uuid = e.extra.substr(bar + 1);
  if (std::find(set_uuids_.begin(), set_uuids_.end(), set_uuid) != set_uuids_.end())
    return Outcome::settled;  // committed: every piece was published, nothing of its writers is left
  unsigned char set_bin[16];
  if (uuid_string_to_binary(set_uuid.c_str(), set_bin) != 0) {
    ACE_ERROR((LM_ERROR, "The record of the image %s names no backup set ('%s'): what its writer "
               "left beside it is kept.\n", e.value.c_str(), set_uuid.c_str()));
    return Outcome::kept;
  }
  Client_IO_Ex io;
  std::vector<std::string> temps;
  if (!io.connect(pool, param.io_opts_) || !io.temporary_files(e.value, temps)) {
    ACE_ERROR((LM_ERROR, "Failed to look for what the writer of the image %s of a backup which did "
               "not commit left beside it (%s); its record stays for the next run.\n",
               e.value.c_str(), io.error_text()));
    return Outcome::failed;
  }
  const std::string folder = e.value.substr(0, slash);
  std::string found;
  const FusionCompute_Backup_Set* const sharer = set_with_pieces_in(sets_, folder, found);
  Outcome outcome = Outcome::settled;
  for (const std::string& temp : temps) {
    if (!io.open(temp, Client_IO::OPEN_READ, 0, 0)) {
      if (io.error_code() == ENOENT)
        continue;
      ACE_ERROR((LM_ERROR, "Failed to look at the temporary file %s beside the image %s of a backup "
                 "which did not commit (%s); its record stays for the next run.\n", temp.c_str(),
                 e.value.c_str(), io.error_text()));
      outcome = Outcome::failed;
      continue;
    }
    const Image_Block_Reader::Owner owner = Image_Block_Reader::header_owner(io, set_bin);
    const std::string why = io.error_text();
    io.close();
    if (owner == Image_Block_Reader::Owner::unread) {
      ACE_ERROR((LM_ERROR, "The temporary file %s beside the image %s of a backup which did not "
                 "commit does not read (%s): it is kept with its record.\n", temp.c_str(),
                 e.value.c_str(), why.c_str()));
      outcome = Outcome::failed;
      continue;
    }
    if (owner == Image_Block_Reader::Owner::other) {
      ACE_ERROR((LM_WARNING, "The temporary file %s beside the image %s is no image of the set %s "
                 "of the backup which recorded it: it is left alone.\n", temp.c_str(),
                 e.value.c_str(), set_uuid.c_str()));
      continue;
    }
    if (owner == Image_Block_Reader::Owner::cut && sharer != nullptr) {
      ACE_ERROR((LM_WARNING, "The temporary file %s beside the image %s ends before its header "
                 "does, and the folder %s holds pieces of the committed backup set %s(%s): it "
                 "cannot be told whose it is and is left alone.\n", temp.c_str(), e.value.c_str(),
                 found.c_str(), sharer->name.c_str(), sharer->uuid.c_str()));
      continue;
    }
    if (!io.remove(temp)) {
      ACE_ERROR((LM_ERROR, "Failed to remove the temporary file %s that the writer of the image %s "
                 "of a backup which did not commit left: %s.\n", temp.c_str(), e.value.c_str(),
                 io.error_text()));
      outcome = Outcome::failed;
      continue;
    }
    ACE_DEBUG((LM_INFO, "Removed the temporary file %s that the writer of the image %s of a backup "
               "which did not commit left.\n", temp.c_str(), e.value.c_str()));
  }
  if (outcome != Outcome::settled)
    return outcome;
  // The image's folder and each one above it while empty, up to and never including the
  // definition's folder, the place's first: "<def>/<run>/<vm>/<volume>" and the layout before,
  // "<def>/<run>/<volume>", alike. A folder that holds anything stays, and so does every one
  // above it (the run's own other images and every other VM's are settled by their own records).
  std::size_t top = folder.find_first_not_of('/');
  top = top == std::string::npos ? top : folder.find('/', top);
  std::string f = folder;
  for (;;) {
    while (!f.empty() && f.back() == '/')
      f.pop_back();
    if (top == std::string::npos || f.size() <= top)
      break;
    if (!io.remove_empty_folder(f)) {
      ACE_ERROR((LM_ERROR, "Failed to remove the folder %s that a backup which did not commit made: "
                 "%s; its record stays for the next run.\n", f.c_str(), io.error_text()));
      return Outcome::failed;
    }
    f.erase(f.rfind('/'));
  }
  return Outcome::settled;
}

Left_Run_Cleaner::Outcome Left_Run_Cleaner::settle_entry_i(Run_Journal& journal,
                                                           const Run_Journal::Entry& e)
{
  if (e.kind == Run_Journal::VM_REQUEST)
    return settle_request_i(journal, e);
  if (e.kind == Run_Journal::CREATED_VM)
    return settle_created_vm_i(journal, e);
  if (scope == Scope::created_vms)
    return Outcome::kept;
  if (e.kind == Run_Journal::SNAPSHOT)
    return settle_snapshot_i(journal, e);
  if (e.kind == Run_Journal::RESOURCE) {
    // A resource that is gone already (404) counts as released.
    FusionCompute_Resource r(true, Resource_Type::NORMAL, vcenter.vrm(), cancelled);
    r.uri(e.value);
    if (!r.release_resource()) {
      ACE_ERROR((LM_ERROR, "Failed to release the backup resource %s made by %s.\n",
                 e.value.c_str(), made_by(journal, e, "run").c_str()));
      return Outcome::failed;
    }
    return Outcome::settled;
  }
  if (e.kind == Run_Journal::IMAGE) {
    const Outcome o = settle_image_i(e);
    return o == Outcome::settled ? settle_image_leftovers_i(e) : o;
  }
  return Outcome::kept;
}

std::size_t Left_Run_Cleaner::settle(Run_Journal& journal)
{
  // Objects of one VRM mean nothing to another, which may answer "not found" for them.
  const std::string no_sites;
  std::string doubt;
  const Vrm_Match match = same_vrm(journal.vrm(), journal.sites(), vrm_id,
                                   journal.sites().empty() ? no_sites : vrm_sites(), &doubt);
  if (match == Vrm_Match::other) {
    const auto named = [](const std::string& vrm, const std::string& sites) {
      return sites.empty() ? vrm : vrm + " (sites " + sites + ")";
    };
    ACE_DEBUG((LM_INFO, "The record of a run of job %s on VM %s is of VRM %s, not %s: it is left "
               "alone.\n", journal.job_id().c_str(), vm_uuid.c_str(),
               named(journal.vrm(), journal.sites()).c_str(), named(vrm_id, vrm_sites_).c_str()));
    return 0;
  }
  if (match == Vrm_Match::in_doubt) {
    ACE_ERROR((LM_WARNING, "The record of a run of job %s on VM %s is of %s: in doubt, it is kept "
               "for a later run.\n", journal.job_id().c_str(), vm_uuid.c_str(), doubt.c_str()));
    // A VM it names may be this VRM's and stand under the name a new VM is to get.
    if (scope == Scope::created_vms && !new_name_.empty())
      for (const Run_Journal::Entry& e : journal.outstanding()) {
        const bool made = e.kind == Run_Journal::CREATED_VM;
        if (!made && e.kind != Run_Journal::VM_REQUEST)
          continue;
        const std::string name = made ? split_extra(e.extra).second : e.value;
        if (name.empty() || name == new_name_)
          stands_in_way_i(journal, new_name_, made ? e.value : std::string(),
                          "its record names " + doubt, made ? e.after_end : true);
      }
    return 0;
  }
  // Resources first: VRM refuses to delete a snapshot that a live resource uses. VM requests
  // before created VMs: what they find is recorded as created VMs.
  for (const char* kind : {Run_Journal::RESOURCE, Run_Journal::IMAGE, Run_Journal::SNAPSHOT,
                           Run_Journal::VM_REQUEST, Run_Journal::CREATED_VM})
    for (const Run_Journal::Entry& e : journal.outstanding())
      if (e.kind == kind && settle_entry_i(journal, e) == Outcome::settled)
        journal.done(e.kind.c_str(), e.value);
  std::size_t left = 0;
  for (const Run_Journal::Entry& e : journal.outstanding()) {
    if (e.kind == Run_Journal::CREATED_VM || e.kind == Run_Journal::VM_REQUEST)
      continue;  // a VM is no failed clean-up: it is named above
    if (e.kind != Run_Journal::RESOURCE && e.kind != Run_Journal::IMAGE &&
        e.kind != Run_Journal::SNAPSHOT)
      ACE_ERROR((LM_ERROR, "Unknown kind '%s' in a run record of VM %s.\n", e.kind.c_str(),
                 vm_uuid.c_str()));
    if (scope == Scope::run_things)
      ++left;
  }
  journal.close();
  return left;
}

std::size_t Left_Run_Cleaner::settle_own(Run_Journal& journal)
{
  own_ = &journal;
  const std::size_t left = settle(journal);
  own_ = nullptr;
  return left;
}

std::size_t Left_Run_Cleaner::settle_taken_i(std::vector<std::unique_ptr<Run_Journal>>& taken)
{
  std::size_t left = 0;
  for (const std::unique_ptr<Run_Journal>& j : taken) {
    const std::size_t n = j->outstanding().size();
    if (n != 0)
      ACE_DEBUG((LM_INFO, "Settling %d things that a run of job %s on VM %s left.\n",
                 static_cast<int>(n), j->job_id().c_str(), vm_uuid.c_str()));
    left += settle(*j);
  }
  taken.clear();
  return left;
}

namespace {

// The first reason a look could not read a record, as the middle of a sentence.
std::string first_unread(const std::vector<std::string>& unread)
{
  if (unread.empty())
    return std::string();
  std::string why = unread.front();
  if (!why.empty())
    why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

} // namespace

std::size_t Left_Run_Cleaner::settle_left_runs(std::string* unread)
{
  Run_Journal::Look look = Run_Journal::look(vm_uuid);
  if (unread != nullptr)
    *unread = first_unread(look.unread);
  return settle_taken_i(look.taken);
}

namespace {

// Whether a record another run holds may name a VM of `name` (one it made or asked for). One
// that cannot tell (a created VM recorded without its name, a line that does not read) may.
bool may_name(const Run_Journal::Held& h, const std::string& name)
{
  if (h.damaged)
    return true;
  for (const Run_Journal::Entry& e : h.outstanding) {
    if (e.kind == Run_Journal::VM_REQUEST && e.value == name)
      return true;
    if (e.kind == Run_Journal::CREATED_VM) {
      const std::string made_as = split_extra(e.extra).second;
      if (made_as.empty() || made_as == name)
        return true;
    }
  }
  return false;
}

std::string job_or_unknown(const std::string& job)
{
  return job.empty() ? std::string("(unknown)") : job;
}

constexpr time_t HELD_MAX_PAUSE = 5;  // seconds between looks at a held record

} // namespace

std::vector<Left_Run_Cleaner::Left_VM> Left_Run_Cleaner::settle_for_new_vm(const std::string& new_name,
                                                                          const Run_Journal* own,
                                                                          time_t wait)
{
  // A record another run holds is never skipped: it may name a half-made VM of this name
  // (a backup settles such records at its start), and skipping it would make a second one.
  // Each round decides from one look: a record the look could not lock is held for that round,
  // and the way is clear only after a round in which no such record may name the VM.
  const Run_Journal::Held* held = nullptr;
  Run_Journal::Look look;
  bool logged = false;
  Countdown_Timer timer = countdown(wait, HELD_MAX_PAUSE, cancelled);
  for (int round : timer) {
    new_name_ = new_name;
    in_way_.clear();
    look = Run_Journal::look(vm_uuid, own);
    settle_taken_i(look.taken);
    new_name_.clear();
    held = nullptr;
    // A folder or record that does not read is no run's to let go of: no wait mends it.
    if (!look.unread.empty())
      break;
    for (const Run_Journal::Held& h : look.held) {
      if (held_of_other_vrm_i(h)) {
        if (round == 0)
          ACE_DEBUG((LM_INFO, "The record of job %s on VM %s that another run holds is of VRM %s, "
                     "not %s: it does not keep a VM '%s' from being made.\n",
                     job_or_unknown(h.job_id).c_str(), vm_uuid.c_str(),
                     (h.sites.empty() ? h.vrm : h.vrm + " (sites " + h.sites + ")").c_str(),
                     vrm_id.c_str(), new_name.c_str()));
        continue;
      }
      if (may_name(h, new_name)) {
        held = &h;
        break;
      }
    }
    if (held == nullptr || (cancelled && cancelled()))
      break;
    if (!logged) {
      ACE_DEBUG((LM_INFO, "A record of job %s on VM %s that may name a VM '%s' is held by job %s; "
                 "waiting up to %d seconds.\n", job_or_unknown(held->job_id).c_str(), vm_uuid.c_str(),
                 new_name.c_str(), holder_of_record_i(*held).c_str(), static_cast<int>(wait)));
      logged = true;
    }
  }
  if (!look.unread.empty()) {
    const std::string why = first_unread(look.unread);
    ACE_ERROR((LM_ERROR, "The run records of VM %s cannot all be read (%s): one may name a VM '%s', "
               "so none of that name is made.\n", vm_uuid.c_str(), why.c_str(), new_name.c_str()));
    in_way_.push_back({new_name, std::string(), std::string(), std::string(), false, std::string(),
                       false, why});
  } else if (held != nullptr) {
    const std::string holder = holder_of_record_i(*held);
    ACE_ERROR((LM_ERROR, "A record of job %s on VM %s that may name a VM '%s' is still held by job %s "
               "after the wait.\n", job_or_unknown(held->job_id).c_str(), vm_uuid.c_str(),
               new_name.c_str(), holder.c_str()));
    in_way_.push_back({new_name, std::string(), job_or_unknown(held->job_id), std::string(), false,
                       holder, false});
  }
  std::vector<Left_VM> out;
  out.swap(in_way_);
  return out;
}

bool Left_Run_Cleaner::held_of_other_vrm_i(const Run_Journal::Held& held)
{
  const std::string no_sites;
  return same_vrm(held.vrm, held.sites, vrm_id, held.sites.empty() ? no_sites : vrm_sites()) ==
         Vrm_Match::other;
}

std::string Left_Run_Cleaner::holder_of_record_i(const Run_Journal::Held& held) const
{
  // A run that settles another's records holds the VM's lock (a backup at its start); otherwise
  // the record's own live run holds it. The job that waits is never the one it waits for, even
  // when its own process holds the VM's lock beside the record's holder.
  pid_t lock_pid = 0;
  const std::string locker = VM_Lock::holder(vm_uuid, &lock_pid);
  if (!locker.empty() && locker != param.def_id_ &&
      (held.pid == 0 || lock_pid == 0 || held.pid == lock_pid))
    return locker;
  return job_or_unknown(held.job_id);
}

} // namespace fusioncompute
