/*
 * Resolves a pool uuid to a Pool_Info from the host settings, and fits connection options to a
 * pool. Only local folder pools are described, so most Pool_Info fields keep their defaults.
 */
#include "platform/client_io/pool_info.h"

#include "platform/client_io/pool_path.h"
#include "platform/host/host_settings.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

namespace {

// Logs the reason, copies it out when asked for, and answers false.
bool fail(std::string* error_text, const std::string& why)
{
  ACE_ERROR((LM_ERROR, "Failed to get storage pool information: %s\n", why.c_str()));
  if (error_text != nullptr)
    *error_text = why;
  return false;
}

} // namespace

bool get_pool_info(const std::string& pool_uuid, const std::string& device_id, Pool_Info& info,
                   bool, std::size_t, const char*, bool, std::string* error_text,
                   const Client_IO_Base::Options*, bool)
{
  Host_Settings_Data settings = Host_Settings::instance().get();
  // The process-wide settings are used when loaded. A local Host_Settings is read only when none
  // came from a file and the pool is not among them.
  if (settings.settings_file.empty() && settings.storage_pools.count(pool_uuid) == 0) {
    // A process that never loaded the host settings reads them now, for itself.
    Host_Settings own;
    std::string why;
    if (own.load("", why) != 0)
      return fail(error_text, "cannot read the host settings: " + why);
    settings = own.get();
  }
  const auto it = settings.storage_pools.find(pool_uuid);
  if (it == settings.storage_pools.end())
    return fail(error_text, "no storage pool " + pool_uuid + " in the host settings");
  // Rejects URLs that are not absolute folders, such as a relative path or one with a ".."
  // component.
  const std::string folder = client_io::pool_url_to_folder(it->second.url);
  if (folder.empty())
    return fail(error_text, "storage pool " + pool_uuid + " has no folder URL (\"" +
                                it->second.url + "\")");
  Pool_Info out;
  out.uuid = pool_uuid;
  out.name = it->second.name;
  json_spirit::object_get(it->second.attributes, "host_uuid", out.host_uuid);
  out.url = "file://" + folder;
  struct stat st;
  // Only an existing directory counts; a missing path or a plain file leaves device_exists false,
  // which set_options_by_pool rejects.
  out.device_exists = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!device_id.empty())
    out.ext_attrs["device_id"] = device_id;
  info = std::move(out);
  return true;
}

bool set_options_by_pool(Client_IO_Base::Options& opts, const Pool_Info& pool)
{
  if (!pool.device_exists) {
    ACE_ERROR((LM_ERROR, "The folder of storage pool %s is missing.\n", pool.uuid.c_str()));
    return false;
  }
  if (pool.server_side_encryption || pool.cipher != ENCRYPT_NONE || pool.s3_enabled) {
    ACE_ERROR((LM_ERROR, "Storage pool %s asks for encryption or S3, which this client does not do.\n",
               pool.uuid.c_str()));
    return false;
  }
  // Auto and lzop become zstd; other methods are kept.
  if (opts.compression_method == COMPR_AUTO || opts.compression_method == COMPR_LZOP)
    opts.compression_method = COMPR_ZSTD;
  // Options that already name a source address or nodes keep them over the pool's.
  if (opts.preferred_source_address.empty())
    opts.preferred_source_address = pool.preferred_source_address;
  if (opts.node_addresses.empty())
    opts.node_addresses = pool.node_addrs;
  return true;
}
