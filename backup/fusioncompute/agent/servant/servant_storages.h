#pragma once
// The backup server's storage rows of the agent's host, as a servant reads them before it runs a
// VM job: GET "/k7/r/fusioncompute/storage?host_uuid=<host id>" with the access key, then every
// registered row that loads and passes the safety check, keyed by its URN (the first row of an
// URN wins).
//
// Rows carry the Ceph client user and configuration path of FusionOne storages, which become a
// local file path and a client name: a row is taken only with an absolute configuration path and
// a user name of letters, digits, '.', '_' and '-'. Nothing here logs a row or a reply body; logs
// name URNs and counts.
#include "backup/fusioncompute/agent/common/vm_base_param.h"
#include "backup/fusioncompute/fusioncompute_storage_base.h"
#include "platform/http/json_restful_client.h"
#include "platform/json/json_spirit_value.h"

#include <string>

namespace fusioncompute {

// The GET above on the configured client (address and access key set); the reply body in rsp.
// false after logging the HTTP status or the transport error.
bool get_storages(const std::string& host_uuid, json_spirit::Value& rsp, JSON_RESTful_Client& upstream);

// Fills map from a reply: the registered rows ("is_registered" true) of its "rows" array that
// load and pass check_storage_row. Other rows are dropped, each with a log line; false only when
// the reply holds no "rows" array. vm_name and vm_uri name the VM in log lines.
bool load_storage_rows(const json_spirit::Value& rsp, const std::string& vm_name,
                       const std::string& vm_uri, Storage_Base_Map& map);

// Null for a row whose user name and configuration path are safe to use, else why not (a text
// that does not quote the row).
const char* check_storage_row(const FusionCompute_Storage_Base& row);

// Builds the client from the parameters' backup server address, TLS flag and access key, fetches
// and loads the rows. false after logging when they could not be fetched or hold no "rows".
bool fetch_storages_i(const VM_Base_Param& param, const std::string& vm_name,
                      const std::string& vm_uri, Storage_Base_Map& map);

// Param: a VM parameter set with name() and uri() (VM_Backup_Param, VM_Restore_Param).
template <class Param>
bool fetch_storages(const Param& param, Storage_Base_Map& map)
{
  return fetch_storages_i(param, param.name(), param.uri(), map);
}

// Logs one LM_WARNING per process when the parameters send the access key to the backup server
// over plain HTTP.
void warn_plain_backup_server(const VM_Base_Param& param);

} // namespace fusioncompute
