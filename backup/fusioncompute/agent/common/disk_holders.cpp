/*
 * Finds the other VMs of a site that share a disk a restore would write, and words the messages
 * about them. find_disk_holders pages through the site's VM list and sends each VM to take, which
 * keeps those holding one of the written disks. It then loads on its own every VM whose listed
 * record lacked its disks. running_holders narrows the result to VMs not stopped, and
 * holders_not_stopped, target_not_stopped and holder_names turn holders or the target into text
 * through vm_label and listed.
 */
#include "backup/fusioncompute/agent/common/disk_holders.h"

#include "backup/fusioncompute/agent/common/lister_paging.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <ace/Log_Msg.h>

#include <set>
#include <utility>

namespace fusioncompute {

namespace {

// The disks of `disks` that `vm` holds.
Written_Disks held_disks(const FusionCompute_VM& vm, const Written_Disks& disks)
{
  Written_Disks out;
  // Matches by volume uuid; null volume entries are skipped.
  for (const Volume_var& v : vm.volumes()) {
    if (!v)
      continue;
    const auto d = disks.find(v->uuid);
    if (d != disks.end())
      out.insert(*d);
  }
  return out;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items)
{
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Two items give "a and b", three give "a, b and c", and none gives an empty string.
    if (i > 0)
      out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

} // namespace

std::string vm_label(const std::string& name, const std::string& uuid)
{
  return name + "(" + uuid + ")";
}

std::string vm_label(const FusionCompute_VM& vm)
{
  return vm_label(vm.name(), vm.uuid());
}

bool is_vm_stopped(const FusionCompute_VM& vm)
{
  // Only the exact text "stopped" counts; any other status, empty included, is not stopped.
  return vm.vrm_status() == "stopped";
}

std::string state_of(const FusionCompute_VM& vm)
{
  return vm.vrm_status().empty() ? std::string("in an unknown state") : vm.vrm_status();
}

bool find_disk_holders(FusionCompute_VCenter& vcenter, const FusionCompute_VM& target,
                       const Written_Disks& disks, Disk_Holders& holders, std::string& why)
{
  holders.clear();
  // With no disks to guard, VRM is not asked at all.
  if (disks.empty())
    return true;
  std::string site;
  if (!get_site_from_uri(target.uri(), site)) {
    why = "the site of the VM's address " + target.uri() + " does not read";
    ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
               target.name().c_str(), target.uuid().c_str(), why.c_str()));
    return false;
  }
  // The search is confined to the target's site, whose id is read out of the target's URI.
  const std::string vms_uri = "/service/sites/" + site + "/vms";
  FusionCompute_VMs page;
  std::vector<std::pair<std::string, std::string>> unlisted;  // URI, label: VMs whose records
                                                              // leave their disks out
  Disk_Holders found;
  std::set<std::string> seen;  // a VM that moves between pages is listed twice
  const auto take = [&](const FusionCompute_VM& vm) {
    // The target never counts as a holder of its own disks.
    if (vm.uuid() == target.uuid())
      return;
    if (!vm.disks_listed()) {
      // Deferred rather than judged: without its disks listed, the VM can neither be counted nor
      // ruled out.
      unlisted.emplace_back(vm.uri(), vm_label(vm));
      return;
    }
    // The duplicate check comes after the deferral, so a VM deferred on two pages is fetched
    // twice; the second fetch then stops here.
    if (!seen.insert(vm.uuid()).second)
      return;
    Written_Disks held = held_disks(vm, disks);
    if (held.empty())
      return;
    found.push_back({vm.uuid(), vm.name(), vm.uri(), state_of(vm), is_vm_stopped(vm), std::move(held)});
  };
  const List_Read listed = page_through(
      vms_uri, -1, page,
      [&](int offset, int size, List_Page& held) {
        return vcenter.query_vms(vms_uri, "", "", offset, size, page, &held);
      },
      [](const FusionCompute_VM& vm) { return vm.uri(); }, take);
  // Anything short of a complete listing fails the search, since a missed page could hide a
  // holder.
  if (listed != List_Read::COMPLETE) {
    why = "the VMs of the site " + site +
          (listed == List_Read::KEPT_CHANGING ? " kept changing while they were listed"
                                              : " cannot be listed") +
          ", so it cannot be told whether another VM holds one of its disks";
    ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
               target.name().c_str(), target.uuid().c_str(), why.c_str()));
    return false;
  }
  for (const auto& u : unlisted) {
    FusionCompute_VM vm;
    // A VM whose disks are still missing after its own read fails the search too.
    if (!vcenter.get_vm(u.first, vm) || !vm.disks_listed()) {
      why = "the disks of VM " + u.second + " (" + u.first + ") of its site do not read, so it "
            "cannot be told whether that VM holds one of its disks";
      ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
                 target.name().c_str(), target.uuid().c_str(), why.c_str()));
      return false;
    }
    take(vm);
  }
  // found is swapped in only on success, so a failed search leaves holders empty, as it was
  // cleared at the start.
  holders.swap(found);
  return true;
}

Disk_Holders running_holders(const Disk_Holders& holders)
{
  Disk_Holders out;
  for (const Disk_Holder& h : holders)
    if (!h.stopped)
      out.push_back(h);
  return out;
}

std::string holders_not_stopped(const FusionCompute_VM& target, const Disk_Holders& running)
{
  std::string out;
  std::vector<std::string> stop;
  // The count of distinct disk uuids over all holders chooses between "the disk" and "the disks".
  std::set<std::string> disks;
  for (const Disk_Holder& h : running) {
    std::vector<std::string> names;
    for (const auto& d : h.disks) {
      names.push_back(d.second + "(" + d.first + ")");
      disks.insert(d.first);
    }
    if (!out.empty())
      out += "; ";
    // Each holder adds one clause, and the clauses are joined by "; ".
    out += (names.size() == 1 ? "its disk " : "its disks ") + listed(names) +
           (names.size() == 1 ? " is" : " are") + " also attached to VM " +
           vm_label(h.vm_name, h.vm_uuid) + ", which is " + h.state + ", not stopped";
    stop.push_back("VM " + h.vm_name);
  }
  const char* const them = running.size() == 1 ? "it" : "them";
  const char* const disk = disks.size() == 1 ? "the disk" : "the disks";
  // One running holder B(ub) holding disk d(u) gives "its disk d(u) is also attached to VM B(ub),
  // which is running, not stopped: the restore would rewrite the disk under it. Stop VM B, detach
  // the disk from it, or restore A into a new VM".
  return out + ": the restore would rewrite " + disk + " under " + them + ". Stop " + listed(stop) +
         ", detach " + disk + " from " + them + ", or restore " + target.name() + " into a new VM";
}

std::string target_not_stopped(const FusionCompute_VM& target)
{
  return "VM " + vm_label(target) + " is " + state_of(target) +
         ", neither running nor stopped: the restore writes a VM's disks only while it is "
         "stopped, and stops only a running VM. Stop VM " + target.name() +
         ", or restore the backup into a new VM";
}

std::string holder_names(const Disk_Holders& holders)
{
  std::string out;
  for (const Disk_Holder& h : holders) {
    if (!out.empty())
      out += ", ";
    out += vm_label(h.vm_name, h.vm_uuid);
  }
  return out;
}

} // namespace fusioncompute
