#pragma once
// The servant's catalog queries (the base set of an incremental or cumulative backup) and its
// VRM login.
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vrm_info.h"
#include "platform/job/job_types.h"
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

namespace fusioncompute {

// Fills bset from the last element of the view's answer; false when there is none or it does
// not load.
bool get_last_catalog_i(const VM_Backup_Param& param, const char* view_name,
                        const json_spirit::Object& query, FusionCompute_Backup_Set& bset);
// Every set of the view's answer, oldest first; an empty answer is no failure. False when the
// view fails or a record does not load.
bool get_catalogs(const VM_Base_Param& param, const char* view_name,
                  const json_spirit::Object& query, std::vector<FusionCompute_Backup_Set>& sets);
// "catalogs2" {vm_uuid, resource_uuid, type}: the base set of a backup of that type.
bool get_catalog2(const VM_Backup_Param& param, const std::string& vm_uuid,
                  const std::string& resource_uuid, Job_Definition_Subtype type,
                  FusionCompute_Backup_Set& bset);
// "catalogs" {vm_uuid, type, pool_uuid, limit 1}.
bool get_last_catalog(const VM_Backup_Param& param, const std::string& vm_uuid,
                      Job_Definition_Subtype type, const std::string& pool_uuid,
                      FusionCompute_Backup_Set& bset);
bool get_base_catalog_incarnation(const VM_Backup_Param& param, const std::string& vm_uuid,
                                  const std::string& pool_uuid, std::string& incarnation);

// True when the facade is logged in afterwards (no new login when it already was).
bool login_vcenter(const Vrm_Info& vrm_info, FusionCompute_VCenter& vcenter);

} // namespace fusioncompute
