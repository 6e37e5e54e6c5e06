/*
 * Fetches the backup server's storage rows for the agent's host and turns them into the URN-keyed
 * storage map a VM job uses. fetch_storages_i builds the REST client, get_storages performs the
 * GET, and load_storage_rows filters the reply, passing each registered row that loads through
 * check_storage_row, whose user-name and path tests keep rejected values out of the map.
 */
#include "backup/fusioncompute/agent/servant/servant_storages.h"

#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "platform/http/http_request.h"
#include "platform/json/json_pointer.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace fusioncompute {

namespace {

const char STORAGE_PATH[] = "/k7/r/fusioncompute/storage";

// Ceph entity names are short runs of these; nothing else may reach a client name.
const std::size_t MAX_USER_NAME = 256;
const std::size_t MAX_CONFIG_PATH = 4096;

bool is_user_name_char(char c)
{
  // These ranges are locale-independent: only ASCII letters, digits, '.', '_' and '-' pass.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// An absolute path of printable bytes that does not climb with "..".
bool is_safe_config_path(const std::string& path)
{
  // Empty paths, relative paths and paths longer than MAX_CONFIG_PATH bytes fail before any byte
  // is examined.
  if (path.empty() || path[0] != '/' || path.size() > MAX_CONFIG_PATH)
    return false;
  // Control bytes below 0x20 and DEL fail; bytes of 0x80 and above pass.
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  std::size_t begin = 1;
  // Each '/'-separated component is compared whole with "..": for "/etc/../x" the components are
  // "etc" (begin 1, end 4) and then ".." (begin 5, end 7), which fails, while "..." or "..x" pass.
  // The <= bound makes the last component get checked, and a trailing slash only adds an empty
  // one.
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    if (path.compare(begin, end - begin, "..") == 0)
      return false;
    begin = end + 1;
  }
  return true;
}

std::string summary(const Storage_Base_Map& map, std::size_t rows)
{
  // For example "5 rows, 2 taken: urnA, urnB", with each URN made printable for the log.
  std::string s = std::to_string(rows) + " rows, " + std::to_string(map.size()) + " taken";
  const char* sep = ": ";
  for (const auto& row : map) {
    s += sep + printable_for_log(row.first);
    sep = ", ";
  }
  return s;
}

} // namespace

const char* check_storage_row(const FusionCompute_Storage_Base& row)
{
  const std::string& user = row.username;
  // A leading '-' fails even though '-' is allowed after the first character.
  if (user.empty() || user.size() > MAX_USER_NAME || user[0] == '-')
    return "its storage user name is empty, too long or starts with '-'";
  for (const char c : user)
    if (!is_user_name_char(c))
      return "its storage user name holds characters other than letters, digits, '.', '_' and '-'";
  if (!is_safe_config_path(row.config_file_path))
    return "its configuration file path is not an absolute path of printable characters "
           "without \"..\"";
  return nullptr;
}

bool get_storages(const std::string& host_uuid, json_spirit::Value& rsp, JSON_RESTful_Client& upstream)
{
  HTTP_Request req(HTTP_METHOD_GET, STORAGE_PATH);
  req.append_query("host_uuid", host_uuid.c_str());
  json_spirit::Value value;
  if (!upstream.get(req, &value)) {
    // The reply body is not logged: an answer may echo rows, and rows carry credentials.
    const std::string why = req.status() != 0 ? "HTTP status " + std::to_string(req.status())
                                              : "no answer (" + req.error() + ")";
    ACE_ERROR((LM_ERROR, "Failed to fetch FusionCompute storages list: %s.\n", why.c_str()));
    return false;
  }
  rsp = std::move(value);
  return true;
}

bool load_storage_rows(const json_spirit::Value& rsp, const std::string& vm_name,
                       const std::string& vm_uri, Storage_Base_Map& map)
{
  const json_spirit::JSON_Pointer rows_ptr("/rows", false);
  const json_spirit::Value* const rows = rows_ptr.resolve(rsp);
  if (rows == nullptr || rows->type() != json_spirit::array_type) {
    ACE_ERROR((LM_ERROR, "Failed to retrieve the storages for VM %s(%s): invalid data returned.\n",
               vm_name.c_str(), vm_uri.c_str()));
    return false;
  }
  // Counts every element of the array, skipped ones included, so the summary's rows and taken
  // figures can differ.
  std::size_t count = 0;
  for (const json_spirit::Value& row : rows->get_array()) {
    ++count;
    if (row.type() != json_spirit::obj_type)
      continue;
    // registered starts false, so a row is taken only when its "is_registered" is read as true;
    // unregistered and non-object rows are skipped without a log line.
    bool registered = false;
    json_spirit::object_get(row.get_obj(), "is_registered", registered);
    if (!registered)
      continue;
    FusionCompute_Storage_Base storage;
    if (!storage.load(row)) {
      ACE_ERROR((LM_ERROR, "Failed to load storage for VM %s(%s).\n", vm_name.c_str(), vm_uri.c_str()));
      continue;
    }
    if (const char* const why = check_storage_row(storage)) {
      ACE_ERROR((LM_ERROR, "Dropped storage %s for VM %s(%s): %s.\n",
                 printable_for_log(storage.urn).c_str(), vm_name.c_str(), vm_uri.c_str(), why));
      continue;
    }
    // The first row of a URN is kept; later duplicates only get a debug line.
    if (map.count(storage.urn) != 0) {
      ACE_DEBUG((LM_DEBUG, "Storage %s for VM %s(%s) is listed again; the first row is kept.\n",
                 printable_for_log(storage.urn).c_str(), vm_name.c_str(), vm_uri.c_str()));
      continue;
    }
    // The key is copied before storage is moved, so it never comes from a moved-from object inside
    // the same emplace call.
    std::string urn = storage.urn;
    map.emplace(std::move(urn), std::move(storage));
  }
  if (ACE::debug())
    ACE_DEBUG((LM_INFO, "The storages for VM %s(%s) are: %s\n", vm_name.c_str(), vm_uri.c_str(),
               summary(map, count).c_str()));
  return true;
}

bool fetch_storages_i(const VM_Base_Param& param, const std::string& vm_name,
                      const std::string& vm_uri, Storage_Base_Map& map)
{
  JSON_RESTful_Client client(param.backupd_host_.c_str(), param.backupd_port_, param.backupd_ssl_, true);
  json_spirit::Value rsp;
  // Short-circuit order: an unusable client, a failed access-key header or a failed GET each skip
  // the rest and end in the same log line.
  if (!client || client.headers().put(HTTP_HEAD_X_ACCESS_KEY, param.access_key_.c_str()) != 0 ||
      !get_storages(param.host_id_, rsp, client)) {
    ACE_ERROR((LM_ERROR, "Failed to retrieve the storages for VM %s(%s).\n", vm_name.c_str(),
               vm_uri.c_str()));
    return false;
  }
  return load_storage_rows(rsp, vm_name, vm_uri, map);
}

void warn_plain_backup_server(const VM_Base_Param& param)
{
  static std::atomic<bool> warned{false};
  // exchange makes the warning fire once per process even with concurrent requests; TLS parameters
  // return before touching the flag, so a later plain-HTTP one still warns.
  if (param.backupd_ssl_ || warned.exchange(true))
    return;
  ACE_ERROR((LM_WARNING,
             "The backup server %s:%u is reached over plain HTTP: its access key crosses the "
             "network in clear on every request.\n",
             printable_for_log(param.backupd_host_).c_str(),
             static_cast<unsigned>(param.backupd_port_)));
}

} // namespace fusioncompute
