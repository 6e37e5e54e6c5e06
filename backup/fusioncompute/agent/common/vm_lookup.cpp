/*
 * Looks up one VM by its VRM address and sorts the outcome into found, gone or failed, with the
 * reason in why. Only a 404 answer means gone; no session, a refused address, any other failed
 * request, or a body that does not load with a uuid fails.
 */
#include "backup/fusioncompute/agent/common/vm_lookup.h"

#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"

namespace fusioncompute {

namespace {

constexpr int HTTP_STATUS_NOT_FOUND = 404;

} // namespace

VM_Lookup look_up_vm(FusionCompute_VCenter& vcenter, const std::string& uri, FusionCompute_VM& vm,
                     std::string& why)
{
  why.clear();
  const std::shared_ptr<Vrm> vrm = vcenter.vrm().lock();
  if (vrm == nullptr) {
    why = "no VRM session";
    return VM_Lookup::failed;
  }
  if (!check_vrm_uri(uri)) {
    why = "'" + uri + "' is no VM address";
    return VM_Lookup::failed;
  }
  json_spirit::Value body;
  int status = 0;
  if (!vrm->get(uri.c_str(), body, false, &status)) {
    if (status == HTTP_STATUS_NOT_FOUND)
      return VM_Lookup::gone;
    // A failed request with a 2xx status got an answer that did not read; any other status is
    // described by refusal_text.
    why = status / 100 == 2 ? "VRM's answer for it does not read" : refusal_text(status, body);
    return VM_Lookup::failed;
  }
  if (body.type() != json_spirit::obj_type || !(vm << body.get_obj()) || vm.uuid().empty()) {
    why = "VRM's answer for it does not read";
    return VM_Lookup::failed;
  }
  return VM_Lookup::found;
}

} // namespace fusioncompute
