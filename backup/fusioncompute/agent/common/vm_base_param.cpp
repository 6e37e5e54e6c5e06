/*
 * Reads and writes the fields every per-VM request shares. Flat keys are extracted directly, while
 * the six nested objects are first captured as pointers into the source object. Each nested object
 * is then handed to its own record type's loader. Writing emits the flat keys, then one new nested
 * object per record.
 */
#include "backup/fusioncompute/agent/common/vm_base_param.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"
#include "backup/json_spirit/json_load.h"

#include <ace/Log_Msg.h>

namespace fusioncompute {

using json_spirit::checked;

bool VM_Base_Param::operator<<(const json_spirit::Object& obj)
{
  // These pointers refer into obj, so they stay valid only while obj lives.
  const json_spirit::Object* retry = nullptr;
  const json_spirit::Object* sock_timeout = nullptr;
  const json_spirit::Object* resource = nullptr;
  const json_spirit::Object* parallelism = nullptr;
  const json_spirit::Object* vrm_info = nullptr;
  const json_spirit::Object* client_io_opts = nullptr;
  if (!json_spirit::load_or_log("Failed to load base parameters: %s\n", [&] {
        json_spirit::extract_or_throw(obj)
            ("def_id", def_id_, true)
            ("host_id", host_id_, true)
            ("activity_id", activity_id_, true)
            ("resource_uuid", resource_uuid_, true)
            ("target_device_id", target_device_id_, true)
            ("access_key", access_key_, true)
            ("backupd_host", backupd_host_, true)
            ("backupd_port", checked(backupd_port_), true)
            ("backupd_ssl", backupd_ssl_, true)
            ("max_seconds_retry", checked(max_seconds_retry_), true)
            ("owner_host", owner_host_, true)
            ("trans_mode_", trans_mode_, true)
            ("retry", retry, true)
            ("sock_timeout", sock_timeout, true)
            ("resource", resource, true)
            ("parallelism", parallelism, true)
            ("vrm_info", vrm_info, true)
            ("client_io_opts", client_io_opts, true);
      }))
    return false;

  // Short-circuits in this order: the first record that fails to load stops the rest, and false is
  // returned without a further log line here.
  if (!(retry_ << *retry) || !(sock_timeout_ << *sock_timeout) || !(resource_ << *resource) ||
      !(parallelism_ << *parallelism) || !vrm_info_.load(*vrm_info))
    return false;

  // The IO options are read last, and only their failure is logged in this function.
  if (!(io_opts_ << *client_io_opts)) {
    ACE_ERROR((LM_ERROR, "Failed to parse options of io.\n"));
    return false;
  }
  return true;
}

void VM_Base_Param::operator>>(json_spirit::Object& obj) const
{
  // The access key is wrapped as a secure string so that a logged dump masks it.
  json_spirit::insert(obj)
      ("def_id", def_id_)
      ("host_id", host_id_)
      ("activity_id", activity_id_)
      ("resource_uuid", resource_uuid_)
      ("target_device_id", target_device_id_)
      ("access_key", json_spirit::Secure_String(access_key_))
      ("backupd_host", backupd_host_)
      ("backupd_port", backupd_port_)
      ("backupd_ssl", backupd_ssl_)
      ("max_seconds_retry", max_seconds_retry_)
      ("owner_host", owner_host_)
      ("trans_mode_", trans_mode_);
  // The VRM account uses its own dump() rather than operator>>.
  vrm_info_.dump(json_spirit::to_new_object(obj["vrm_info"]));
  retry_ >> json_spirit::to_new_object(obj["retry"]);
  sock_timeout_ >> json_spirit::to_new_object(obj["sock_timeout"]);
  resource_ >> json_spirit::to_new_object(obj["resource"]);
  parallelism_ >> json_spirit::to_new_object(obj["parallelism"]);
  io_opts_ >> json_spirit::to_new_object(obj["client_io_opts"]);
}

} // namespace fusioncompute
