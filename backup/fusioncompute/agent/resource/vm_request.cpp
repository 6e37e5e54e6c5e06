/*
 * Turns a request for a new VM into the text of the run record and back, and later decides which
 * VM of the requested name that request made. extra writes four '|'-separated fields and parse
 * reads them back. parse builds a whole VM_Request aside and assigns it only when every field
 * checks out, so a failed parse leaves the object as it was. match_vm_request lists the VMs of the
 * name and skips those in before. It keeps each remaining VM whose token, disks and restored mark
 * all agree: exactly one kept VM is proven, and an unreadable VM blocks any verdict unless two or
 * more are kept.
 */
#include "backup/fusioncompute/agent/resource/vm_request.h"

#include "backup/fusioncompute/agent/common/restored_mark.h"
#include "backup/fusioncompute/agent/common/vm_lookup.h"
#include "backup/fusioncompute/agent/common/vms_named.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "platform/job/uuid.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>

namespace fusioncompute {

namespace {

// parse accepts only a third field that starts with this prefix, so a record without a token, or
// with anything else in that place, is rejected.
const char* const TOKEN_PREFIX = "varnel-restore-";

// Keeps empty fields: "a||b" gives "a", "", "b", and an empty text gives one empty field. An empty
// disk list therefore reaches parse's disk loop as one empty entry, which has no colon and fails.
std::vector<std::string> split(const std::string& text, char sep)
{
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos)
      return out;
    from = at + 1;
  }
}

// A disk name and size that the record can hold as they are.
bool plain_disk(const VM_Request::Disk& d)
{
  // Refuses the separators that extra writes ('|', ',', ':') and blanks, so a name that passes
  // cannot break a field when it is written back. Sizes of zero or less are refused as well.
  return !d.name.empty() && d.name.find_first_of("|,: \t\n\r") == std::string::npos &&
         d.quantity_gb > 0;
}

// Compares as multisets: both lists are sorted by name, then size, and must match element by
// element. The VM's volume order does not matter, but a missing, extra or duplicated disk does.
// Null volumes are skipped, and want is taken by value because it is sorted here.
bool same_disks(std::vector<VM_Request::Disk> want, const Volumes& have)
{
  std::vector<VM_Request::Disk> got;
  for (const Volume_var& v : have)
    if (v)
      got.push_back({v->name, v->quantity});
  const auto order = [](const VM_Request::Disk& a, const VM_Request::Disk& b) {
    return std::tie(a.name, a.quantity_gb) < std::tie(b.name, b.quantity_gb);
  };
  std::sort(want.begin(), want.end(), order);
  std::sort(got.begin(), got.end(), order);
  // The four-iterator form also fails when the two lengths differ.
  return std::equal(want.begin(), want.end(), got.begin(), got.end(),
                    [](const VM_Request::Disk& a, const VM_Request::Disk& b) {
                      return a.name == b.name && a.quantity_gb == b.quantity_gb;
                    });
}

} // namespace

// Random 16 bytes rendered as text after the prefix; parse checks for that prefix.
std::string VM_Request::new_token()
{
  unsigned char id[16];
  uuid_binary(id);
  return TOKEN_PREFIX + uuid_binary_to_string(id);
}

std::string VM_Request::extra() const
{
  std::string disks_text;
  for (const Disk& d : disks) {
    if (!disks_text.empty())
      disks_text += ',';
    disks_text += d.name + ":" + std::to_string(d.quantity_gb);
  }
  // Fields are in the order parse reads them: disks "a" of 10 GB and "b" of 20 GB give "a:10,b:20"
  // as the last field.
  return vms_uri + "|" + join_uris(before) + "|" + token + "|" + disks_text;
}

bool VM_Request::parse(const std::string& request_name, const std::string& text)
{
  const std::vector<std::string> f = split(text, '|');
  if (f.size() != 4 || f[2].compare(0, std::char_traits<char>::length(TOKEN_PREFIX), TOKEN_PREFIX) != 0)
    return false;
  VM_Request r;
  r.name = request_name;
  r.vms_uri = f[0];
  r.before = split_uris(f[1]);
  r.token = f[2];
  for (const std::string& d : split(f[3], ',')) {
    // The last colon is used, so "x:y:5" gives the name "x:y", which plain_disk then refuses.
    const std::size_t colon = d.rfind(':');
    if (colon == std::string::npos)
      return false;
    char* end = nullptr;
    // errno is cleared so that only this call's range error counts. end must reach the string's
    // end, so "5GB" fails, and an empty size reads as 0, which plain_disk refuses.
    errno = 0;
    const long long gb = std::strtoll(d.c_str() + colon + 1, &end, 10);
    Disk disk{d.substr(0, colon), gb};
    if (errno != 0 || end == nullptr || *end != '\0' || !plain_disk(disk))
      return false;
    r.disks.push_back(std::move(disk));
  }
  // Checked after the loop, so even a record whose disks parsed is refused without a name, a disk
  // or a valid VM list URI.
  if (r.name.empty() || r.disks.empty() || !check_vrm_uri(r.vms_uri))
    return false;
  *this = std::move(r);
  return true;
}

VM_Request_Match match_vm_request(FusionCompute_VCenter& vcenter, const VM_Request& request)
{
  VM_Request_Match m;
  std::vector<std::string> now;
  if (!check_vrm_uri(request.vms_uri) ||
      !find_vms_named(vcenter, request.vms_uri, request.name, now)) {
    m.why = "the VMs named '" + request.name + "' cannot be listed";
    return m;
  }
  std::vector<std::pair<std::string, std::string>> proven;  // uri, uuid
  std::vector<std::string> unknown;  // why each new VM of the name whose look failed may be it
  for (const std::string& uri : now) {
    if (std::find(request.before.begin(), request.before.end(), uri) != request.before.end()) {
      ACE_DEBUG((LM_INFO, "The VM %s named '%s' was there before the request, so it is not the one "
                 "the request made: it is left alone.\n", uri.c_str(), request.name.c_str()));
      continue;
    }
    FusionCompute_VM vm;
    std::string why;
    const VM_Lookup found = look_up_vm(vcenter, uri, vm, why);
    if (found == VM_Lookup::gone)
      continue;  // deleted since the list was read: not there
    if (found == VM_Lookup::failed) {
      // It may be the one: whether the request made a VM cannot be told now.
      ACE_ERROR((LM_WARNING, "The VM %s named '%s' cannot be looked up (%s); whether it is the one "
                 "the request made cannot be told now.\n", uri.c_str(), request.name.c_str(),
                 why.c_str()));
      unknown.push_back("the VM " + uri + " (" + why + ") named '" + request.name +
                        "' cannot be looked up");
      continue;
    }
    std::string unread;
    // Checks run from the VM's own fields to the separate mark lookup, which runs only when token
    // and disks already match.
    if (vm.description() != request.token)
      why = "it does not carry the request's token";
    else if (!same_disks(request.disks, vm.volumes()))
      why = "its disks are not the ones asked for";
    else if (const Restored_Mark mark = look_up_restored_mark(vm.uuid(), unread);
             mark == Restored_Mark::marked)
      why = "a restore finished it";
    else if (mark == Restored_Mark::unknown) {
      // It may be the one: whether a restore finished it cannot be told now.
      ACE_ERROR((LM_WARNING, "The \"restored\" mark of the VM %s(%s) named '%s' cannot be read (%s); "
                 "whether it is the one the request made cannot be told now.\n", uri.c_str(),
                 vm.uuid().c_str(), request.name.c_str(), unread.c_str()));
      unknown.push_back("the \"restored\" mark of the VM " + uri + " named '" + request.name +
                        "' cannot be read (" + unread + ")");
      continue;
    }
    if (!why.empty()) {
      ACE_DEBUG((LM_INFO, "The VM %s(%s) named '%s' was not there before the request, but it is not "
                 "the one the request made (%s): it is left alone.\n", uri.c_str(),
                 vm.uuid().c_str(), request.name.c_str(), why.c_str()));
      continue;
    }
    proven.emplace_back(uri, vm.uuid());
  }
  // An unreadable VM may be the request's. With zero or one proven, any answer could be wrong, so
  // the result is unknown with the first reason. With two or more proven, proven is already ruled
  // out and the unreadable VMs no longer change the answer.
  if (!unknown.empty() && proven.size() <= 1) {
    m.why = unknown.front();
    return m;
  }
  // Zero proven, or several that cannot be told apart, both give none.
  if (proven.size() != 1) {
    if (proven.size() > 1)
      ACE_ERROR((LM_WARNING, "%d VMs named '%s' carry what one request asked for: none is taken for "
                 "its VM, and all are left alone.\n", static_cast<int>(proven.size()),
                 request.name.c_str()));
    m.result = VM_Request_Match::none;
    return m;
  }
  m.result = VM_Request_Match::proven;
  m.uri = proven.front().first;
  m.uuid = proven.front().second;
  return m;
}

} // namespace fusioncompute
