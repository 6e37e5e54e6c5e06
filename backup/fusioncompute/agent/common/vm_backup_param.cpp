/*
 * Reads and writes the backup parameter set as one JSON object. The base keys go through
 * VM_Base_Param first, then the backup keys are range-checked where needed, and the nested
 * "catalog" object is read last. Writing mirrors this, so a written object reads back.
 */
#include "backup/fusioncompute/agent/common/vm_backup_param.h"

#include "backup/json_spirit/json_extract.h"
#include "backup/json_spirit/json_insert.h"
#include "backup/json_spirit/json_load.h"

#include <limits>

namespace fusioncompute {

using json_spirit::checked;

// All five catalog strings are required. Any key that fails to extract ends the load, which
// load_or_log logs under the given message and turns into false.
bool VM_Backup_Param::Catalog::operator<<(const json_spirit::Object& obj)
{
  return json_spirit::load_or_log("Invalid FusionCompute VM catalog: %s.\n", [&] {
    json_spirit::extract_or_throw(obj)
        ("name", name, true)
        ("host_uuid", host_uuid, true)
        ("agent", agent, true)
        ("instance_version", instance_version, true)
        ("pool_uuid", pool_uuid, true);
  });
}

void VM_Backup_Param::Catalog::operator>>(json_spirit::Object& obj) const
{
  json_spirit::insert(obj)
      ("name", name)
      ("host_uuid", host_uuid)
      ("agent", agent)
      ("instance_version", instance_version)
      ("pool_uuid", pool_uuid);
}

bool VM_Backup_Param::operator<<(const json_spirit::Object& obj)
{
  // The base object is read first, so a bad base stops the load before any backup key is read.
  if (!VM_Base_Param::operator<<(obj))
    return false;
  const json_spirit::Object* catalog = nullptr;
  if (!json_spirit::load_or_log("Failed to load parameters of backup: %s\n", [&] {
        // `checked` holds values to a range. backup_type must lie between NONE and CUMULATIVE, and
        // read_buffer_size between 0 and INT32_MAX, so a negative size is refused.
        json_spirit::extract_or_throw(obj)
            // Only the kinds the enumeration names: any other number is no backup kind.
            ("backup_type", checked(backup_type_, JOB_DEFINITION_SUBTYPE_NONE,
                                    JOB_DEFINITION_SUBTYPE_CUMULATIVE), true)
            ("pool_url", pool_url_, true)
            ("skip_indep_disk", skip_indep_disk_, true)
            ("read_buffer_size", checked(read_buffer_size_, 0, std::numeric_limits<std::int32_t>::max()), true)
            ("vm_uri", vm_uri_, true)
            ("vm_name", vm_name_, true)
            ("storage_reserved_bytes", checked(storage_reserved_bytes_), true)
            ("storage_reserved_percent", checked(storage_reserved_percent_), true)
            ("fusionstorage_backup_method", fusionstorage_backup_method_, true)
            ("valid_data_backup", valid_data_backup_, true)
            ("catalog", catalog, true);
      }))
    return false;
  // `catalog` points into obj and was set because the key is required. It is dereferenced only
  // after the extraction succeeded.
  return catalog_ << *catalog;
}

void VM_Backup_Param::operator>>(json_spirit::Object& obj) const
{
  VM_Base_Param::operator>>(obj);
  json_spirit::insert(obj)
      ("backup_type", backup_type_)
      ("pool_url", pool_url_)
      ("skip_indep_disk", skip_indep_disk_)
      ("read_buffer_size", read_buffer_size_)
      ("vm_uri", vm_uri_)
      ("vm_name", vm_name_)
      ("storage_reserved_bytes", storage_reserved_bytes_)
      ("storage_reserved_percent", storage_reserved_percent_)
      ("fusionstorage_backup_method", fusionstorage_backup_method_)
      ("valid_data_backup", valid_data_backup_);
  // Written as a fresh nested object under "catalog", the shape operator<< expects to read back.
  catalog_ >> json_spirit::to_new_object(obj["catalog"]);
}

} // namespace fusioncompute
