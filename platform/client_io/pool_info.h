#pragma once
// Storage pools. On this host a pool is a folder, named by pool uuid in the host settings'
// "storage_pools" ({"uuid", "name", "url"}, the url "file:///absolute/folder" or the folder
// itself; docs/host.md). A pool's URL is "file://" and its folder.
#include "platform/client_io/client_io_base.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct Pool_Info {
  Pool_Info();

  std::string uuid;
  std::string name;
  std::string host_uuid;
  std::string url;
  bool device_exists;
  bool multidevice;
  bool server_side_encryption;
  Encryption_Algorithm cipher;
  std::string key;
  std::string iv;
  std::string preferred_source_address;
  std::string tenant_access_key;
  std::map<std::string, std::string> ext_attrs;
  std::map<std::uint32_t, std::string> node_addrs;
  std::string dedup_backend_type;
  std::map<std::string, std::string> default_s3;
  bool s3_enabled;
};

inline Pool_Info::Pool_Info()
    : device_exists(true), multidevice(false), server_side_encryption(false), cipher(ENCRYPT_NONE),
      s3_enabled(false)
{
}

// Fills info for the pool of that uuid from the host settings (read from their file when this
// process has not loaded them). The arguments after info are those of a remote pool service
// and are not needed for local pools. False (with the reason in *error_text when given, and
// in the log) when the settings name no such pool or no folder for it.
bool get_pool_info(const std::string& pool_uuid, const std::string& device_id, Pool_Info& info,
                   bool refresh, std::size_t max_seconds_retry, const char* server,
                   bool use_cache, std::string* error_text, const Client_IO_Base::Options* opts,
                   bool verbose);

// Fits the options to the pool: an automatic (or unavailable) compression becomes zstd, the
// pool's source address and nodes are taken when the options name none. False when the pool
// wants what this client cannot do (server-side encryption, S3) or its folder is missing.
bool set_options_by_pool(Client_IO_Base::Options& opts, const Pool_Info& pool);
