/*
 * Loads the agent host's settings: load picks the file, read_file reads it whole,
 * parse_host_settings turns its JSON into a Host_Settings_Data through the Reader helper, and
 * apply_host_environment lets environment variables override the result before set stores it. A
 * fresh Host_Settings_Data holds the defaults, so absent keys and variables keep them. Nothing
 * reaches the shared instance until every step has succeeded, and get and set copy the data under
 * lock_, so readers see one whole load.
 */
#include "platform/host/host_settings.h"

#include "platform/json/json_parser.h"
#include "platform/runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace {

// The file holds the backup server's access keys and the VRM passwords (whose stored form any
// holder of the key can decrypt): say so, as ssh does of a key file that others may read.
void warn_when_readable_by_others(const std::string& file)
{
  // Warns only when group or others may read the file; a failed stat stays silent.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
    return;
  ACE_ERROR((LM_WARNING,
             "WARNING: UNPROTECTED SETTINGS FILE: %s (mode %04o) can be read by other users; it "
             "holds the backup server's access key and the VRM passwords. Make it readable by "
             "this agent's user only: chmod 600 %s\n",
             file.c_str(), static_cast<unsigned>(st.st_mode & 07777), file.c_str()));
}

using json_spirit::Object;
using json_spirit::Value;

bool read_file(const std::string& path, std::string& text, int& err)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is taken straight away so the reason of the failed open is kept; load tells ENOENT
    // apart from other errors with it.
    err = errno;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  // A read error after opening counts as EIO; text then holds whatever was read.
  err = in.bad() ? EIO : 0;
  return err == 0;
}

bool parse_port(const std::string& text, std::uint16_t& port)
{
  // At most five digits keeps strtoul within range before the bound check: "70000" passes the
  // digit test and fails at 65535, and "0" is refused.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n == 0 || n > 65535)
    return false;
  port = static_cast<std::uint16_t>(n);
  return true;
}

// Seconds, 0 to a day.
bool parse_seconds(const std::string& text, unsigned& out)
{
  // Unlike a port, 0 is accepted here; callers give it their own meaning.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n > 86400)
    return false;
  out = static_cast<unsigned>(n);
  return true;
}

bool parse_flag(const char* text, bool& out)
{
  // Exactly these lower-case words: "True" or "" return false and leave out untouched.
  const std::string t = text;
  if (t == "1" || t == "true" || t == "yes" || t == "on")
    out = true;
  else if (t == "0" || t == "false" || t == "no" || t == "off")
    out = false;
  else
    return false;
  return true;
}

// Reads members that are present; a present member of another kind fails.
struct Reader {
  // Both are references to the caller's objects, so a Reader must not outlive obj or error; each
  // failure writes its message into error.
  const Object& obj;
  std::string& error;

  bool str(const char* key, std::string& out)
  {
    const Value* const v = json_spirit::object_get_value(obj, key);
    if (v == nullptr)
      return true;
    if (v->type() != json_spirit::str_type)
      return fail(key, "is not a string");
    out = v->get_str();
    return true;
  }
  bool flag(const char* key, bool& out)
  {
    const Value* const v = json_spirit::object_get_value(obj, key);
    if (v == nullptr)
      return true;
    if (v->type() != json_spirit::bool_type)
      return fail(key, "is not a boolean");
    out = v->get_bool();
    return true;
  }
  bool seconds(const char* key, unsigned& out)
  {
    const Value* const v = json_spirit::object_get_value(obj, key);
    if (v == nullptr)
      return true;
    // object_get reads the member as an int; a value it cannot read so, or one outside 0..86400,
    // fails with the member's name.
    int n = 0;
    if (!json_spirit::object_get(obj, key, n) || n < 0 || n > 86400)
      return fail(key, "is not a number of seconds from 0 to 86400");
    out = static_cast<unsigned>(n);
    return true;
  }
  bool port(const char* key, std::uint16_t& out)
  {
    const Value* const v = json_spirit::object_get_value(obj, key);
    if (v == nullptr)
      return true;
    int n = 0;
    if (!json_spirit::object_get(obj, key, n) || n < 1 || n > 65535)
      return fail(key, "is not a port number");
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  // out: the member, null when absent; false when it has another kind.
  bool member(const char* key, json_spirit::Value_type type, const char* what, const Value*& out)
  {
    out = json_spirit::object_get_value(obj, key);
    if (out != nullptr && out->type() != type)
      return fail(key, what);
    return true;
  }
  bool fail(const char* key, const char* what)
  {
    // Messages read as the quoted key followed by the reason, e.g. "port" is not a port number.
    error = std::string("\"") + key + "\" " + what;
    return false;
  }
};

} // namespace

int parse_host_settings(const std::string& text, Host_Settings_Data& data, std::string& error)
{
  Value doc;
  std::string why;
  if (!json_spirit::read(text, doc, &why)) {
    error = "the settings are not JSON: " + why;
    return -1;
  }
  if (doc.type() != json_spirit::obj_type) {
    error = "the settings are not a JSON object";
    return -1;
  }
  const Object& obj = doc.get_obj();
  Reader r{obj, error};
  // The || chain stops at the first bad member, so error names only that one, while earlier
  // members may already be written into data.
  if (!r.str("svc_conf", data.svc_conf) || !r.str("host_id", data.host_id) ||
      !r.str("access_key", data.access_key) || !r.str("node_access_key", data.node_access_key) ||
      !r.flag("on_backupd", data.on_backupd) || !r.flag("allow_plain_vrm", data.allow_plain_vrm) ||
      !r.seconds("servant_request_timeout", data.servant_request_timeout) ||
      !r.seconds("vrm_connect_timeout", data.vrm_connect_timeout))
    return -1;
  // The comma expression records the message through fail, discards its result and returns -1.
  if (data.vrm_connect_timeout == 0)
    return r.fail("vrm_connect_timeout", "is 0: a connection needs some time"), -1;

  const Value* server = nullptr;
  const Value* pools = nullptr;
  const Value* instances = nullptr;
  const Value* methods = nullptr;
  // All four nested members are type-checked before any is read, so a wrongly typed later member
  // fails before the earlier ones change data.
  if (!r.member("backup_server", json_spirit::obj_type, "is not an object", server) ||
      !r.member("storage_pools", json_spirit::array_type, "is not an array", pools) ||
      !r.member("instances", json_spirit::obj_type, "is not an object", instances) ||
      !r.member("rpc_methods", json_spirit::obj_type, "is not an object", methods))
    return -1;
  if (server != nullptr) {
    Reader s{server->get_obj(), error};
    if (!s.str("host", data.backup_server_host) || !s.port("port", data.backup_server_port) ||
        !s.flag("ssl", data.backup_server_ssl))
      return -1;
  }

  if (pools != nullptr) {
    // A present array replaces the whole pool map, while an absent one keeps it; of two pools with
    // the same uuid the later entry wins.
    data.storage_pools.clear();
    for (const Value& p : pools->get_array()) {
      if (p.type() != json_spirit::obj_type)
        return r.fail("storage_pools", "holds an element that is not an object"), -1;
      Storage_Pool_Setting pool;
      Reader pr{p.get_obj(), error};
      if (!pr.str("uuid", pool.uuid) || !pr.str("name", pool.name) || !pr.str("url", pool.url))
        return -1;
      if (pool.uuid.empty())
        return r.fail("storage_pools", "holds a pool without \"uuid\""), -1;
      // The whole entry, uuid, name and url included, is kept as attributes.
      pool.attributes = p.get_obj();
      data.storage_pools[pool.uuid] = std::move(pool);
    }
  }

  if (instances != nullptr) {
    // Likewise for accounts: each key maps to its object, and a later duplicate key replaces an
    // earlier one.
    data.instances.clear();
    for (const auto& i : instances->get_obj()) {
      if (i.second.type() != json_spirit::obj_type)
        return r.fail("instances", "holds an account that is not an object"), -1;
      data.instances[i.first] = i.second.get_obj();
    }
  }

  if (methods != nullptr) {
    data.rpc_methods.clear();
    for (const auto& m : methods->get_obj()) {
      if (m.second.type() != json_spirit::str_type)
        return r.fail("rpc_methods", "maps a method to something else than a service name"), -1;
      data.rpc_methods[m.first] = m.second.get_str();
    }
  }
  return 0;
}

void apply_host_environment(Host_Settings_Data& data)
{
  if (const char* v = std::getenv("FC_SVC_CONF"))
    data.svc_conf = v;
  if (const char* v = std::getenv("FC_HOST_ID"))
    data.host_id = v;
  if (const char* v = std::getenv("FC_BACKUP_SERVER")) {
    // host or host:port
    const std::string s = v;
    // rfind splits at the last colon: "backup:8443" gives host "backup" and port 8443, while
    // "backup:x" or "backup:0" is taken whole as the host and leaves the port as it was.
    const std::string::size_type colon = s.rfind(':');
    std::uint16_t port = 0;
    if (colon != std::string::npos && parse_port(s.substr(colon + 1), port)) {
      data.backup_server_host = s.substr(0, colon);
      data.backup_server_port = port;
    } else {
      data.backup_server_host = s;
    }
  }
  // flag serves the three flag variables; each assigns it only when parse_flag accepted the text,
  // so an unknown word keeps the earlier value.
  bool flag = false;
  if (const char* v = std::getenv("FC_BACKUP_SERVER_SSL"); v != nullptr && parse_flag(v, flag))
    data.backup_server_ssl = flag;
  if (const char* v = std::getenv("FC_ACCESS_KEY"))
    data.access_key = v;
  if (const char* v = std::getenv("FC_NODE_ACCESS_KEY"))
    data.node_access_key = v;
  if (const char* v = std::getenv("FC_ON_BACKUPD"); v != nullptr && parse_flag(v, flag))
    data.on_backupd = flag;
  if (const char* v = std::getenv("FC_ALLOW_PLAIN_VRM"); v != nullptr && parse_flag(v, flag))
    data.allow_plain_vrm = flag;
  // A bad value is ignored, as parse_seconds writes only on success; "0" sets no limit.
  if (const char* v = std::getenv("FC_SERVANT_REQUEST_TIMEOUT"))
    parse_seconds(v, data.servant_request_timeout);
  if (const char* v = std::getenv("FC_VRM_CONNECT_TIMEOUT")) {
    unsigned seconds = 0;
    // Zero is refused here as well, matching parse_host_settings, which rejects it in the file.
    if (parse_seconds(v, seconds) && seconds > 0)
      data.vrm_connect_timeout = seconds;
  }
  // Runs last, so the default in the configuration folder applies only when neither the file nor
  // FC_SVC_CONF named one.
  if (data.svc_conf.empty())
    data.svc_conf = Host_Settings::config_dir() + "/svc.conf";
}

Host_Settings& Host_Settings::instance()
{
  static Host_Settings settings;
  return settings;
}

int Host_Settings::load(const std::string& path, std::string& error)
{
  std::string file = path;
  // An explicit path or FC_HOST_SETTINGS must exist; only the default host.json may be missing,
  // which leaves the defaults plus the environment.
  bool must_exist = !file.empty();
  if (file.empty()) {
    if (const char* v = std::getenv("FC_HOST_SETTINGS"); v != nullptr && *v != '\0') {
      file = v;
      must_exist = true;
    } else {
      file = config_dir() + "/" + SETTINGS_NAME;
    }
  }
  Host_Settings_Data data;
  std::string text;
  int err = 0;
  if (read_file(file, text, err)) {
    // data is a local, so a failed parse leaves the shared settings as they were.
    if (parse_host_settings(text, data, error) != 0) {
      error = file + ": " + error;
      return -1;
    }
    data.settings_file = file;
    warn_when_readable_by_others(file);
  } else if (must_exist || err != ENOENT) {
    error = "cannot read " + file + ": " + std::strerror(err);
    return -1;
  }
  // The environment is applied even when no file was read.
  apply_host_environment(data);
  set(data);
  return 0;
}

void Host_Settings::set(const Host_Settings_Data& data)
{
  std::lock_guard<std::mutex> guard(lock_);
  data_ = data;
}

Host_Settings_Data Host_Settings::get() const
{
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so the caller keeps a consistent snapshot after the lock is released.
  return data_;
}

std::string Host_Settings::config_dir() { return expand_fixed_path(CONFIG_DIR); }
std::string Host_Settings::state_dir() { return expand_fixed_path(STATE_DIR); }
std::string Host_Settings::install_dir() { return expand_fixed_path(INSTALL_DIR); }
