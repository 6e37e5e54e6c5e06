#include "platform/client_io/pool_info.h"

#include "platform/client_io/pool_path.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

std::string pool_settings_path()
{
  const Path_Conf p("/etc/opt/varnel/orbane3/$COMPONENT", "client_io", false, "pools.json", 0750);
  return p.str();
}

namespace {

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
  const std::string path = pool_settings_path();
  std::ifstream f(path);
  if (!f)
    return fail(error_text, "cannot read the pool settings '" + path + "'");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  json_spirit::Value v;
  std::string why;
  if (!json_spirit::read(text, v, &why) || v.type() != json_spirit::obj_type)
    return fail(error_text, "the pool settings '" + path + "' are not a JSON object: " + why);
  const json_spirit::Array* pools = json_spirit::object_get_array(v.get_obj(), "pools");
  if (pools == nullptr)
    return fail(error_text, "the pool settings '" + path + "' have no \"pools\" array");
  for (const json_spirit::Value& p : *pools) {
    if (p.type() != json_spirit::obj_type)
      continue;
    const json_spirit::Object& o = p.get_obj();
    const std::string* uuid = json_spirit::object_get_str(o, "uuid");
    if (uuid == nullptr || *uuid != pool_uuid)
      continue;
    const std::string* folder = json_spirit::object_get_str(o, "path");
    if (folder == nullptr || client_io::pool_url_to_folder(*folder).empty() || (*folder)[0] != '/')
      return fail(error_text, "storage pool " + pool_uuid + " has no absolute \"path\"");
    Pool_Info out;
    out.uuid = pool_uuid;
    json_spirit::object_get(o, "name", out.name);
    json_spirit::object_get(o, "host_uuid", out.host_uuid);
    out.url = "file://" + client_io::pool_url_to_folder(*folder);
    struct stat st;
    out.device_exists = stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!device_id.empty())
      out.ext_attrs["device_id"] = device_id;
    info = std::move(out);
    return true;
  }
  return fail(error_text, "no storage pool " + pool_uuid + " in '" + path + "'");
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
  if (opts.compression_method == COMPR_AUTO || opts.compression_method == COMPR_LZOP)
    opts.compression_method = COMPR_ZSTD;
  if (opts.preferred_source_address.empty())
    opts.preferred_source_address = pool.preferred_source_address;
  if (opts.node_addresses.empty())
    opts.node_addresses = pool.node_addrs;
  return true;
}
