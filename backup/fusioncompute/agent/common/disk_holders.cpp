#include "backup/fusioncompute/agent/common/disk_holders.h"

#include "backup/fusioncompute/agent/common/lister_paging.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <ace/Log_Msg.h>

#include <set>

namespace fusioncompute {

namespace {

// The first of `disks` that `vm` holds, or null.
const Volume* held_disk(const FusionCompute_VM& vm, const Written_Disks& disks)
{
  for (const Volume_var& v : vm.volumes())
    if (v && disks.count(v->uuid) != 0)
      return v.get();
  return nullptr;
}

} // namespace

bool find_disk_holders(FusionCompute_VCenter& vcenter, const FusionCompute_VM& target,
                       const Written_Disks& disks, Disk_Holders& holders, std::string& why)
{
  holders.clear();
  if (disks.empty())
    return true;
  std::string site;
  if (!get_site_from_uri(target.uri(), site)) {
    why = "the site of the VM's address " + target.uri() + " does not read";
    ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
               target.name().c_str(), target.uuid().c_str(), why.c_str()));
    return false;
  }
  const std::string vms_uri = "/service/sites/" + site + "/vms";
  FusionCompute_VMs page;
  std::vector<std::string> unlisted;  // VMs whose records leave their disks out
  Disk_Holders found;
  std::set<std::string> seen;  // a VM that moves between pages is listed twice
  const auto take = [&](const FusionCompute_VM& vm) {
    if (vm.uuid() == target.uuid())
      return;
    if (!vm.disks_listed()) {
      unlisted.push_back(vm.uri());
      return;
    }
    if (!seen.insert(vm.uuid()).second)
      return;
    const Volume* const disk = held_disk(vm, disks);
    if (disk == nullptr)
      return;
    found.push_back({vm.uuid(), vm.name(), vm.uri(), vm.vrm_status(),
                     vm.status() == FusionCompute_VM::STOPPED, disk->uuid, disk->name});
  };
  const List_Read listed = page_through(
      vms_uri, -1, page,
      [&](int offset, int size, List_Page& held) {
        return vcenter.query_vms(vms_uri, "", "", offset, size, page, &held);
      },
      [](const FusionCompute_VM& vm) { return vm.uri(); }, take);
  if (listed != List_Read::COMPLETE) {
    why = "the VMs of the site " + site +
          (listed == List_Read::KEPT_CHANGING ? " kept changing while they were listed"
                                              : " cannot be listed") +
          ", so it cannot be told whether another VM holds one of its disks";
    ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
               target.name().c_str(), target.uuid().c_str(), why.c_str()));
    return false;
  }
  for (const std::string& uri : unlisted) {
    FusionCompute_VM vm;
    if (!vcenter.get_vm(uri, vm) || !vm.disks_listed()) {
      why = "the disks of VM " + uri + " of its site do not read, so it cannot be told whether "
            "that VM holds one of its disks";
      ACE_ERROR((LM_ERROR, "Failed to look for other VMs holding the disks of VM %s(%s): %s.\n",
                 target.name().c_str(), target.uuid().c_str(), why.c_str()));
      return false;
    }
    take(vm);
  }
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

std::string holder_not_stopped(const FusionCompute_VM& target, const Disk_Holder& holder)
{
  return "its disk " + holder.disk_name + "(" + holder.disk_uuid + ") is also attached to VM " +
         holder.vm_name + "(" + holder.vm_uuid + "), which is " +
         (holder.state.empty() ? std::string("in an unknown state") : holder.state) +
         ", not stopped: the restore would rewrite the disk under it. Stop VM " +
         holder.vm_name + ", detach the disk from it, or restore " + target.name() +
         " into a new VM";
}

std::string holder_names(const Disk_Holders& holders)
{
  std::string out;
  for (const Disk_Holder& h : holders) {
    if (!out.empty())
      out += ", ";
    out += h.vm_name + "(" + h.vm_uuid + ")";
  }
  return out;
}

} // namespace fusioncompute
