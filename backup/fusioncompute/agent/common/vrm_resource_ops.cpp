// VRM requests on backup resources, volumes, NICs and VMs, and the datastore and storage-device
// queries. The changing ones start a VRM task and store its URI in the task record; the caller
// waits for it. Replies that go to the log are masked (tokens, passwords, keys).
#include "backup/fusioncompute/agent/common/vrm.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/fusioncompute/agent/common/restful_error.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/http_query_string.h"
#include "backup/qorv/string_format.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <iterator>

namespace fusioncompute {

namespace {

// The storage-unit query sends this value as its "deviceType" parameter.
enum { FUSIONSTORAGE_DEVICE_TYPE = 4 };  // the storage-device type of the storage-unit query

// Posts "<vm_uri>/action/<action>" with `body` and reads the URI of the task VRM started for it.
// False after logging.
bool post_vm_action(Vrm& vrm, const std::string& vm_uri, const char* action,
                    json_spirit::Object body, Vrm_Task& task)
{
  // post fills val with whatever VRM answered, so a failed request still has a body to dump
  // (masked) into the log.
  json_spirit::Value val;
  if (!vrm.post((vm_uri + "/action/" + action).c_str(), json_spirit::Value(std::move(body)), val)) {
    ACE_ERROR((LM_ERROR, "Failed to %s the FusionCompute VM[%s]: %s\n", action, vm_uri.c_str(),
               dump_for_log(val).c_str()));
    return false;
  }
  try {
    // A reply without a string "taskUri" throws, and the call returns false. task.uri keeps its
    // previous value because the assignment never happens.
    task.uri = json_spirit::object_get_str_or_throw(val.get_obj(), "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "%s\n", e.what()));
    return false;
  }
  return true;
}

} // namespace

// Returns 0 on success. It returns VRM's own positive error code when VRM refused with a readable
// error, and -1 for bad input, an unreadable refusal or an unreadable answer.
int Vrm::create_resource(const std::string& vol_uri, Create_Resource_Task& task)
{
  QORV_CHECK_EMPTY(vol_uri, -1);

  json_spirit::Object body;
  body["ip"] = task.trans_ip;
  body["delay"] = static_cast<int>(task.delay);
  body["taskType"] = task.type;
  // ssl_mode only picks the "transMode" text: "lanssl" or "lan".
  body["transMode"] = task.ssl_mode ? "lanssl" : "lan";
  // The snapshot URNs are sent only when set. An empty URN leaves its key out rather than sending
  // "".
  if (!task.start_snap_urn.empty())
    body["snapUrn1"] = task.start_snap_urn;
  if (!task.end_snap_urn.empty())
    body["snapUrn2"] = task.end_snap_urn;
  const json_spirit::Value params(std::move(body));

  ACE_DEBUG((LM_DEBUG, "Creating resources of %s. vol_uri: %s, params: %s\n", task.type.c_str(),
             vol_uri.c_str(), dump_for_log(params).c_str()));
  json_spirit::Value reply;
  if (!post((vol_uri + "/backupresources").c_str(), params, reply)) {
    RESTful_Error err;
    // With no readable VRM error in the reply there is no code to pass on, so the call returns -1
    // without logging here.
    if (!(err << reply))
      return -1;
    ACE_ERROR((LM_ERROR, "Failed to create FusionCompute resource, error_code: %s, error_des: %s.\n",
               err.code.c_str(), err.des.c_str()));
    // A parsed code of 0 or below still means failure. The line below maps it to -1 so that 0
    // stays reserved for success.
    const int code = err.parse_code();
    return code > 0 ? code : -1;  // a refusal never reads as success
  }
  try {
    // task.uri is set only when the reply holds "taskUri". Only then does the call return 0.
    task.uri = json_spirit::object_get_str_or_throw(reply.get_obj(), "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse resource: %s, response: %s\n", e.what(),
               dump_for_log(reply).c_str()));
    return -1;
  }
  return 0;
}

// Passes no body and no reply holder. The result is just whether the deletion request succeeded,
// with no VRM error details logged here.
bool Vrm::release_resource(const std::string& resource_uri)
{
  QORV_CHECK_EMPTY(resource_uri, false);
  return del(resource_uri.c_str(), nullptr, nullptr);
}

// Posts to "<site>/volumes". Success needs both "taskUri" and "uri" in the reply. vol_uri is
// copied from task.vol_uri only after both have been read.
bool Vrm::create_volume(const std::string& site, const std::string& name,
                        const std::string& datastore_urn, const std::string& uuid,
                        const std::string& type, uint32_t quantity_gb, bool thin,
                        Create_Volume_Task& task, std::string& vol_uri)
{
  QORV_CHECK_EMPTY(site, false);
  QORV_CHECK_EMPTY(name, false);
  QORV_CHECK_EMPTY(datastore_urn, false);
  QORV_CHECK_EMPTY(type, false);
  // quantity_gb is unsigned, so this rejects only a size of 0.
  QORV_CHECK_CMP(quantity_gb, <=, 0, false);

  json_spirit::Object body;
  body["name"] = name;
  body["datastoreUrn"] = datastore_urn;
  // uuid is not checked and is sent even when empty.
  body["uuid"] = uuid;
  body["type"] = type;
  body["quantityGB"] = quantity_gb;
  body["isThin"] = thin;

  json_spirit::Value val;
  if (!post((site + "/volumes").c_str(), json_spirit::Value(std::move(body)), val)) {
    RESTful_Error err;
    if (err << val)
      ACE_ERROR((LM_ERROR, "Failed to create volume, error_code: %s, error_des: %s.\n",
                 err.code.c_str(), err.des.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  try {
    const json_spirit::Object& obj = val.get_obj();
    task.uri = json_spirit::object_get_str_or_throw(obj, "taskUri");
    // If "uri" is missing, task.uri has already been set from "taskUri" even though the call
    // returns false.
    task.vol_uri = json_spirit::object_get_str_or_throw(obj, "uri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse resource: %s, response: %s\n", e.what(),
               dump_for_log(val).c_str()));
    return false;
  }
  vol_uri = task.vol_uri;
  return true;
}

bool Vrm::attach_volume(const std::string& vm_uri, const std::string& vol_urn,
                        const std::string& pci_type, uint32_t sequence_num,
                        Attach_Volume_Task& task)
{
  QORV_CHECK_EMPTY(vm_uri, false);
  QORV_CHECK_EMPTY(vol_urn, false);
  QORV_CHECK_EMPTY(pci_type, false);
  // A sequence number of 0 is rejected before any request is made, so numbering starts at 1.
  if (sequence_num == 0) {
    ACE_ERROR((LM_ERROR, "Invalid sequence num : %d.\n", static_cast<int>(sequence_num)));
    return false;
  }

  json_spirit::Object body;
  body["volUrn"] = vol_urn;
  body["pciType"] = pci_type;
  body["sequenceNum"] = sequence_num;

  json_spirit::Value val;
  if (!post((vm_uri + "/action/attachvol").c_str(), json_spirit::Value(std::move(body)), val)) {
    ACE_ERROR((LM_ERROR, "Failed to attach volume: %s\n", dump_for_log(val).c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  try {
    task.uri = json_spirit::object_get_str_or_throw(val.get_obj(), "taskUri");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse resource: %s, response: %s\n", e.what(),
               dump_for_log(val).c_str()));
    return false;
  }
  return true;
}

bool Vrm::create_virtual_nics(const std::string& vm_uri, const std::string& name,
                              const std::string& port_group_urn, const std::string& mac,
                              int sequence_num, Create_Virtual_Nics_Task& task)
{
  QORV_CHECK_EMPTY(vm_uri, false);
  QORV_CHECK_EMPTY(port_group_urn, false);

  json_spirit::Object body;
  body["name"] = name;
  body["portGroupUrn"] = port_group_urn;
  // The MAC address is optional. An empty mac leaves the key out.
  if (!mac.empty())
    body["mac"] = mac;
  // A negative sequence_num leaves "sequenceNum" out. Values of 0 and above are sent.
  if (sequence_num >= 0)
    body["sequenceNum"] = sequence_num;

  json_spirit::Value val;
  if (!post((vm_uri + "/virtualNics").c_str(), json_spirit::Value(std::move(body)), val)) {
    RESTful_Error err;
    if (err << val)
      ACE_ERROR((LM_ERROR,
                 "Failed to create virtual nics named '%s', error_code: %s, error_des: %s.\n",
                 name.c_str(), err.code.c_str(), err.des.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  // The task reader needs a "taskUri" and logs its own error before this second line.
  if (!(task << val.get_obj())) {
    ACE_ERROR((LM_ERROR, "Failed to create virtual nics named '%s'.\n", name.c_str()));
    return false;
  }
  return true;
}

bool Vrm::query_datastore(const std::string& datastore_uri, Datastore& datastore)
{
  QORV_CHECK_EMPTY(datastore_uri, false);
  json_spirit::Value val;
  if (!get(datastore_uri.c_str(), val, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query datastore.\n"));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  // The result is whatever Datastore::load makes of the reply object.
  return datastore.load(val.get_obj());
}

bool Vrm::query_dsware_store_device(const std::string& host_urn,
                                    const std::string& target_sd_name, std::string& sd_urn)
{
  QORV_CHECK_EMPTY(host_urn, false);
  QORV_CHECK_EMPTY(target_sd_name, false);

  std::string site;
  if (!get_site_from_urn(host_urn, site)) {
    ACE_ERROR((LM_ERROR, "Failed to query site from host[urn:%s].\n", host_urn.c_str()));
    return false;
  }
  // Example: site "s1" gives "/service/sites/s1/storageunits?", and the builder appends the query
  // parameters right after the "?".
  std::string uri = string_sprintf("/service/sites/%s/storageunits?", site.c_str());
  HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> query(
      std::back_inserter(uri), false);
  // Three parameters: the host URN, useState "all" and the device type constant above.
  query("hostUrn", host_urn.c_str(), true, true, nullptr)("useState", "all", true, true, nullptr)(
      "deviceType", static_cast<int>(FUSIONSTORAGE_DEVICE_TYPE), true, nullptr);

  json_spirit::Value val;
  if (!get(uri.c_str(), val, true)) {
    ACE_ERROR((LM_ERROR, "Failed to query dsware store device : '%s'\n", uri.c_str()));
    return false;
  }
  try {
    const json_spirit::Array& units =
        json_spirit::object_get_array_or_throw(val.get_obj(), "storageUnits");
    // sd_urn is overwritten for every unit read. On a match it holds that unit's URN. On a miss it
    // holds the last unit's URN although false is returned. An empty list returns false without
    // logging.
    for (const json_spirit::Value& unit : units) {
      const json_spirit::Object& obj = unit.get_obj();
      const std::string& sd_name = json_spirit::object_get_str_or_throw(obj, "sdName");
      sd_urn = json_spirit::object_get_str_or_throw(obj, "sdUrn");
      if (sd_name == target_sd_name)
        return true;
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse dsware store device: %s, response: %s\n", e.what(),
               dump_for_log(val).c_str()));
  }
  return false;
}

// sd_uri is not checked for emptiness. management_ip changes only when "managementIp" reads as a
// string.
bool Vrm::query_storage_resource(const std::string& sd_uri, std::string& management_ip)
{
  json_spirit::Value val;
  if (!get(sd_uri.c_str(), val, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query storage resource, sd_uri: %s.\n", sd_uri.c_str()));
    return false;
  }
  try {
    management_ip = json_spirit::object_get_str_or_throw(val.get_obj(), "managementIp");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse storage resource: %s, response: %s\n", e.what(),
               dump_for_log(val).c_str()));
    return false;
  }
  return true;
}

// Start sends an empty JSON object as the action body.
bool Vrm::start_vm(const std::string& vm_uri, Start_VM_Task& task)
{
  QORV_CHECK_EMPTY(vm_uri, false);
  return post_vm_action(*this, vm_uri, "start", json_spirit::Object(), task);
}

bool Vrm::stop_vm(const std::string& vm_uri, Stop_VM_Task& task)
{
  QORV_CHECK_EMPTY(vm_uri, false);
  json_spirit::Object body;
  // The stop mode comes only from the task's force flag.
  body["mode"] = task.force ? "force" : "safe";
  return post_vm_action(*this, vm_uri, "stop", std::move(body), task);
}

bool Vrm::create_vm(const std::string& vm_uri, const json_spirit::Object& obj,
                    Create_VM_Task& task, bool* refused, std::string* why)
{
  // reason binds to the caller's why when given, otherwise to a local string, so the body can
  // always write a reason.
  std::string reason_text;
  std::string& reason = why != nullptr ? *why : reason_text;
  // why and refused are reset first, so the early empty-URI return leaves an empty reason and
  // refused false.
  reason.clear();
  if (refused != nullptr)
    *refused = false;
  QORV_CHECK_EMPTY(vm_uri, false);
  json_spirit::Value val;
  if (!post(vm_uri.c_str(), json_spirit::Value(obj), val)) {
    RESTful_Error err;
    // refused becomes true only when VRM answered with a readable error object. Every other
    // failure is reported as a lost answer, with refused left false.
    if (val.type() == json_spirit::obj_type && (err << val)) {
      ACE_ERROR((LM_ERROR,
                 "Failed to create FusionCompute VM[uri: %s]:, error_code: %s, error_des: %s.\n",
                 vm_uri.c_str(), err.code.c_str(), err.des.c_str()));
      if (refused != nullptr)
        *refused = true;
      reason = "VRM refused to make it (" + err.code + ": " + err.des + ")";
    } else {
      reason = "VRM's answer to the request was lost";
    }
    return false;
  }
  // The reason is set before the checks below, so either false return (a non-object reply, or a
  // missing "taskUri" or "uri") carries this text. It is cleared only on success.
  reason = "VRM's answer to the request does not read";
  QORV_CHECK_JSON_OBJECT(val, false);
  if (!(task << val.get_obj())) {
    ACE_ERROR((LM_ERROR, "Failed to parse task of creating VM.\n"));
    return false;
  }
  reason.clear();
  return true;
}

bool Vrm::delete_resource(const std::string& resource_uri, Vrm_Task& task)
{
  // Unlike release_resource, this keeps VRM's reply, both to log a refusal and to read the task
  // URI.
  QORV_CHECK_EMPTY(resource_uri, false);
  json_spirit::Value rsp;
  if (!del(resource_uri.c_str(), nullptr, &rsp)) {
    RESTful_Error err;
    if (err << rsp)
      ACE_ERROR((LM_ERROR,
                 "Failed to delete FusionCompute resource[uri: %s]:, error_code: %s, error_des: "
                 "%s.\n",
                 resource_uri.c_str(), err.code.c_str(), err.des.c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(rsp, false);
  // Reads "taskUri" into the task. The log text names a VM, but any resource URI passes through
  // here.
  if (!(task << rsp.get_obj())) {
    ACE_ERROR((LM_ERROR, "Failed to parse task of deleting VM.\n"));
    return false;
  }
  return true;
}

} // namespace fusioncompute
