/*
 * Loads a VM from VRM's JSON and keeps its volumes linked to the current snapshot. operator<<
 * first loads the common fields through FusionCompute_Base, then the VM's own keys and OS options.
 * When vmConfig is present it also loads memory, CPU, boot firmware, NICs and disks, and each disk
 * becomes a shared Volume. snapshot() points each volume's curr_snapshot at the matching
 * per-volume snapshot, the get_volume overloads search vols_, and need_vm_tools answers from the
 * status and the volumes' storage types.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"

#include "backup/fusioncompute/agent/common/shared_nothrow.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_filter.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <climits>
#include <exception>

namespace fusioncompute {

namespace {

// Returns the first non-null volume that the predicate accepts, or an empty pointer when none
// does; the const overloads convert the result to a pointer to const.
template <class Vols, class Pred>
auto find_volume_i(Vols& vols, Pred pred) -> typename Vols::value_type
{
  for (const auto& v : vols)
    if (v && pred(*v))
      return v;
  return typename Vols::value_type();
}

} // namespace

bool FusionCompute_VM::operator<<(const json_spirit::Object& obj)
{
  // If the base fields fail, none of the VM's own fields are touched.
  if (!FusionCompute_Base::operator<<(obj))
    return false;

  try {
    std::string raw_status;
    std::string pv_driver_status;
    const json_spirit::Object* os_options = nullptr;
    const json_spirit::Object* vm_config = nullptr;
    // Keys marked true are required; a missing one throws, and the catch below turns that into
    // false, although fields read before it keep their new values.
    json_spirit::extract_or_throw(obj)
        ("uuid", uuid_, true)
        ("isTemplate", template_, true)
        ("location", location_urn_, true)
        ("locationName", location_name_, false)
        ("group", group_, false)
        ("hostUrn", host_urn_, true)
        ("hostName", host_name_, false)
        ("status", raw_status, true)
        ("pvDriverStatus", pv_driver_status, true)
        ("osOptions", os_options, false)
        ("vmConfig", vm_config, false);

    // Free text of the VM's maker: anything but a string reads as none.
    const json_spirit::String_type* const description = json_spirit::object_get_str(obj, "description");
    description_ = description != nullptr ? *description : std::string();
    // Only the exact text running counts as the tools running.
    vm_tool_running_ = pv_driver_status == "running";
    vrm_status_ = raw_status;
    // Any text other than running or stopped maps to UNKNOWN, while vrm_status_ keeps the raw
    // text.
    if (raw_status == "running")
      status_ = RUNNING;
    else if (raw_status == "stopped")
      status_ = STOPPED;
    else
      status_ = UNKNOWN;

    // osOptions is optional, but when it is present both of its keys are required.
    if (os_options != nullptr)
      json_spirit::extract_or_throw(*os_options)("osType", os_type_, true)("osVersion", os_version_, true);

    if (vm_config != nullptr) {
      // Sizes that do not fit are refused, never narrowed into a different size.
      if (const json_spirit::Object* memory = json_spirit::object_get_object(*vm_config, "memory"))
        json_spirit::extract_or_throw(*memory)(
            "quantityMB", json_spirit::checked(memory_quantity_, 0, INT_MAX), false);
      if (const json_spirit::Object* cpu = json_spirit::object_get_object(*vm_config, "cpu"))
        json_spirit::extract_or_throw(*cpu)("quantity", json_spirit::checked(cpu_quantity_, 0, INT_MAX),
                                            false);
      json_spirit::pextract(*vm_config)("/properties/bootFirmware", boot_firmware_);

      // The NIC list is replaced only when vmConfig carries a nics array; a reply without one
      // keeps the NICs loaded before.
      if (const json_spirit::Array* nics = json_spirit::object_get_any_ptr<const json_spirit::Array>(*vm_config, "nics")) {
        nics_.clear();
        nics_.reserve(nics->size());
        for (const json_spirit::Object& o : *nics | json_spirit::get_obj) {
          Network_Adapter nic;
          if (!(nic << o))
            return false;
          nics_.push_back(std::move(nic));
        }
      }

      if (const json_spirit::Array* disks = json_spirit::object_get_any_ptr<const json_spirit::Array>(*vm_config, "disks")) {
        // disks_listed_ records that VRM sent a disk list, even an empty one; this loader sets it
        // and never clears it, and vols_ is replaced only in that case.
        disks_listed_ = true;
        vols_.clear();
        vols_.reserve(disks->size());
        for (const json_spirit::Object& o : *disks | json_spirit::get_obj) {
          Volume_var vol = make_shared_nothrow<Volume>();
          if (!vol) {
            errno = ENOMEM;
            return false;
          }
          // Each disk object is wrapped in a Value because Volume::load takes a whole value.
          if (!vol->load(json_spirit::Value(o)))
            return false;
          vols_.push_back(std::move(vol));
        }
      }
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load info of FusionCompute VM: %s\n", e.what()));
    return false;
  }
  return true;
}

void FusionCompute_VM::snapshot(VM_Snapshot_var snap)
{
  // A null snapshot is ignored, leaving the current snapshot and the volumes' links unchanged.
  if (!snap)
    return;
  snap_ = snap;
  for (const Volume_var& vol : vols_) {
    if (!vol)
      continue;
    // A link left from an earlier snapshot would make an incremental backup read against the
    // wrong base.
    vol->curr_snapshot.reset();
    for (const Vol_Snapshot_var& vs : snap->vol_snapshots) {
      // Matching is by volume URI and the first match wins; curr_snapshot only observes the entry,
      // so the link lasts only while the snapshot keeps it.
      if (vs && vs->vol_uri == vol->uri) {
        vol->curr_snapshot = vs;
        break;
      }
    }
    // Because of the reset above, this is true exactly when no entry matched; the volume is then
    // left without a snapshot and the mismatch is only logged, not treated as a failure.
    if (vol->curr_snapshot.expired())
      ACE_ERROR((LM_ERROR, "The snapshot[%s] does not contain the volume[%s].\n", snap->name.c_str(),
                 vol->urn.c_str()));
  }
}

std::shared_ptr<const Volume> FusionCompute_VM::get_volume(const std::string& uuid) const
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.uuid == uuid; });
}

Volume_var FusionCompute_VM::get_volume(const std::string& uuid)
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.uuid == uuid; });
}

std::shared_ptr<const Volume> FusionCompute_VM::get_volume(int sequence_num) const
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.sequence_num == sequence_num; });
}

Volume_var FusionCompute_VM::get_volume(int sequence_num)
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.sequence_num == sequence_num; });
}

std::shared_ptr<const Volume> FusionCompute_VM::get_volume_by_name(const std::string& name) const
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.name == name; });
}

Volume_var FusionCompute_VM::get_volume_by_name(const std::string& name)
{
  return find_volume_i(vols_, [&](const Volume& v) { return v.name == name; });
}

bool FusionCompute_VM::need_vm_tools() const
{
  // Only a running VM can need the tools; it needs them as soon as any volume sits on DSWare or
  // NFS storage.
  if (status_ != RUNNING)
    return false;
  for (const Volume_var& v : vols_)
    if (v && (v->is_dsware_storage() || v->is_nfs_storage()))
      return true;
  return false;
}

} // namespace fusioncompute
