/*
 * Loads and dumps the four small records of a VM parameter set as JSON objects. Each operator<<
 * runs one extraction inside load_or_log with every key required and wrapped in checked, so a
 * missing key or a value that does not fit its field is logged with the record's message and makes
 * the call return false. Each operator>> writes every field under the same key names that
 * operator<< requires, so a dumped object loads back.
 */
#include "backup/fusioncompute/agent/common/vm_param_records.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"
#include "backup/json_spirit/json_load.h"

namespace fusioncompute {

using json_spirit::checked;

bool Retry_Param::operator<<(const json_spirit::Object& obj)
{
  // Every key is required, so an object that lacks only max_internal fails as a whole.
  return json_spirit::load_or_log("Failed to load retry parameters: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("slot_time", checked(slot_time), true)
        ("max_retries", checked(max_retries), true)
        ("max_internal", checked(max_internal), true)
        ("max_waiting_timeout", checked(max_waiting_timeout), true);
  });
}

void Retry_Param::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)
      ("slot_time", slot_time)
      ("max_retries", max_retries)
      ("max_internal", max_internal)
      ("max_waiting_timeout", max_waiting_timeout);
}

// The three time-outs are signed 32-bit fields, so checked refuses a value beyond their range
// instead of narrowing it.
bool SOCK_Timeout_Param::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to load parameters of sock: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("connect_timeout", checked(connect_timeout), true)
        ("send_timeout", checked(send_timeout), true)
        ("recv_timeout", checked(recv_timeout), true);
  });
}

void SOCK_Timeout_Param::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)
      ("connect_timeout", connect_timeout)
      ("send_timeout", send_timeout)
      ("recv_timeout", recv_timeout);
}

bool Resource_Param::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Failed to load resource parameters: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("update_interval", checked(update_interval), true)
        ("delay", checked(delay), true);
  });
}

void Resource_Param::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)("update_interval", update_interval)("delay", delay);
}

bool Parallelism_Param::operator<<(const json_spirit::Object& obj)
{
  // This message names no record, unlike the other three loaders.
  return json_spirit::load_or_log("Failed to load parameters: %s\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("disks_per_vm", checked(disks_per_vm), true)
        ("workers_per_disk", checked(workers_per_disk), true)
        ("vms_per_host", checked(vms_per_host), true)
        ("disk_shard_size", checked(disk_shard_size), true);
  });
}

void Parallelism_Param::operator>>(json_spirit::Object& obj) const
{
  // disk_shard_size is written as its std::size_t value, 2147483648 by default.
  json_spirit::insert(obj)
      ("disks_per_vm", disks_per_vm)
      ("workers_per_disk", workers_per_disk)
      ("vms_per_host", vms_per_host)
      ("disk_shard_size", disk_shard_size);
}

} // namespace fusioncompute
