#include "platform/ceph/ceph_client.h"

#include "platform/ceph/ceph_libs.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace ceph {
namespace {

// A URL part: 1 to 255 letters, digits, '_', '-' or '.', not starting with '-' or '.'; '/' and '@'
// never pass.
bool safe_part(const std::string& s)
{
  if (s.empty() || s.size() > 255 || s[0] == '-' || s[0] == '.')
    return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// Renders a string, bool or integer as setting text; any other JSON type is refused. An integer
// held as uint64 is printed unsigned.
bool value_text(const json_spirit::Value& v, std::string& out)
{
  switch (v.type()) {
  case json_spirit::str_type:
  case json_spirit::secure_str_type:
    out = v.get_str();
    return true;
  case json_spirit::bool_type:
    out = v.get_bool() ? "true" : "false";
    return true;
  case json_spirit::int_type:
    out = v.is_uint64() ? std::to_string(v.get_uint64()) : std::to_string(v.get_int64());
    return true;
  default:
    return false;
  }
}

} // namespace

bool is_safe_client_id(const std::string& id)
{
  if (id.empty() || id.size() > 64)
    return false;
  const unsigned char first = static_cast<unsigned char>(id[0]);
  if (!std::isalnum(first) && first != '_')
    return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

bool check_config_path(const std::string& path, std::string* why)
{
  auto refuse = [&](const char* text) {
    if (why != nullptr)
      *why = text;
    return false;
  };
  if (path.empty() || path[0] != '/' || path.size() > 4096)
    return refuse("is not an absolute path");
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes below 0x21 cover the blank and control characters; 0x7f is DEL.
    if (u < 0x21 || u == 0x7f || c == ',' || c == ';')
      return refuse("holds a blank, a control character, ',' or ';'");
  }
  // Splits the path after its leading '/' into components; empty ones from "//" or a trailing '/'
  // pass, only "." and ".." are refused. Example: "/etc/ceph/../x" stops at "..".
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..")
      return refuse("holds a \".\" or \"..\" component");
    start = end + 1;
  }
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0)
    return refuse("does not exist");
  if (!S_ISREG(st.st_mode))
    return refuse("is not a regular file");
  return true;
}

bool Image_Url::parse(const std::string& url)
{
  static const std::string scheme = "ceph://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return false;
  std::string rest = url.substr(scheme.size());
  // snapshot is cleared first so a reused Image_Url keeps no earlier snapshot; the other members
  // change only on success.
  snapshot.clear();
  const std::size_t at = rest.find('@');
  if (at != std::string::npos) {
    snapshot = rest.substr(at + 1);
    rest.resize(at);
    if (!safe_part(snapshot))
      return false;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3)
    return false;
  for (const std::string& p : parts)
    if (!safe_part(p))
      return false;
  pool = parts.front();
  ns = parts.size() == 3 ? parts[1] : std::string();
  image = parts.back();
  return true;
}

Ceph_Client::Ceph_Client(Basic_String_Arg<char> client_id, bool bounded_waits)
{
  // A refused id returns with cluster_ still null, so later settings, connect and image calls
  // fail.
  if (!client_id.empty() && !is_safe_client_id(client_id.c_str())) {
    fail_("Refused the Ceph client id '" + std::string(client_id.c_str()) + "'", 0);
    return;
  }
  // The libraries are loaded by their wrappers' open, where a FusionOne disk needs them.
  if (!*Librados_Wrapper::instance() || !*Librbd_Wrapper::instance()) {
    fail_("The Ceph libraries are not loaded", 0);
    return;
  }
  // A null id asks librados for its default client.
  const int rc = rados().create(&cluster_, client_id.empty() ? nullptr : client_id.c_str());
  if (rc < 0) {
    cluster_ = nullptr;
    fail_("Failed to make a Ceph client", rc);
    return;
  }
  // Each bounded wait is recorded as a default, set at connect; if reading any current value
  // fails, the handle is shut down and the client left unusable.
  if (bounded_waits &&
      (!add_default_("client_mount_timeout", "30") || !add_default_("rados_mon_op_timeout", "30") ||
       !add_default_("rados_osd_op_timeout", "60"))) {
    rados().shutdown(cluster_);
    cluster_ = nullptr;
  }
}

std::string Ceph_Client::setting(const std::string& name) const
{
  if (cluster_ == nullptr)
    return std::string();
  // strnlen bounds the copy when buf holds no terminator.
  char buf[4096];
  if (rados().conf_get(cluster_, name.c_str(), buf, sizeof buf) < 0)
    return std::string();
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

// Records the value held before any file is read, so connect can tell whether a file changed it; a
// name conf_get cannot read fails here.
bool Ceph_Client::add_default_(const std::string& name, const std::string& value)
{
  char buf[4096];
  const int rc = rados().conf_get(cluster_, name.c_str(), buf, sizeof buf);
  if (rc < 0)
    return fail_("Failed to set the Ceph setting " + name, rc);
  defaults_.push_back({name, value, std::string(buf, ::strnlen(buf, sizeof buf))});
  return true;
}

Ceph_Client::~Ceph_Client()
{
  if (cluster_ != nullptr)
    rados().shutdown(cluster_);
}

bool Ceph_Client::fail_(const std::string& what, int rc)
{
  error_ = what;
  // rc is a negative errno; its text is appended.
  if (rc < 0)
    error_ += std::string(": ") + std::strerror(-rc);
  return false;
}

bool Ceph_Client::set_configs(const json_spirit::Object& configs, bool file_wins)
{
  // Settings are refused after connect or on an unusable client.
  if (cluster_ == nullptr || connected_)
    return fail_("The Ceph client cannot take settings now", 0);
  for (const auto& kv : configs) {
    std::string value;
    if (!value_text(kv.second, value))
      return fail_("The Ceph setting " + kv.first + " is not a text, number or flag", 0);
    // Without file_wins the value waits in final_configs_, set at connect after the defaults, so
    // it holds over any file.
    if (!file_wins) {
      final_configs_.emplace_back(kv.first, value);
      continue;
    }
    if (!add_default_(kv.first, value))
      return false;
  }
  return true;
}

bool Ceph_Client::set_configs(const std::string& config_file)
{
  if (cluster_ == nullptr || connected_)
    return fail_("The Ceph client cannot take settings now", 0);
  std::string why;
  if (!config_file.empty() && !check_config_path(config_file, &why))
    return fail_("Refused the Ceph configuration '" + config_file + "', which " + why, 0);
  // A null path makes librados search its default configuration locations.
  const int rc = rados().conf_read_file(cluster_, config_file.empty() ? nullptr : config_file.c_str());
  if (rc < 0)
    return fail_("Failed to read the Ceph configuration '" + config_file + "'", rc);
  return true;
}

bool Ceph_Client::connect()
{
  if (cluster_ == nullptr)
    return false;
  if (connected_)
    return true;
  // A setting still equal to its earlier value counts as untouched, even when a file set that same
  // value, and takes the default.
  for (const Default& d : defaults_) {
    if (setting(d.name) != d.before)
      continue;  // the configuration file set it
    const int rc = rados().conf_set(cluster_, d.name.c_str(), d.value.c_str());
    if (rc < 0)
      return fail_("Failed to set the Ceph setting " + d.name, rc);
  }
  for (const auto& kv : final_configs_) {
    const int rc = rados().conf_set(cluster_, kv.first.c_str(), kv.second.c_str());
    if (rc < 0)
      return fail_("Failed to set the Ceph setting " + kv.first, rc);
  }
  const int rc = rados().connect(cluster_);
  if (rc < 0)
    return fail_("Failed to connect to the Ceph cluster", rc);
  connected_ = true;
  return true;
}

bool Ceph_Client::open_image(const std::string& url, Ceph_Image& img, bool read_only)
{
  // img is closed first, so a failed open leaves it closed.
  img.close();
  Image_Url u;
  if (!u.parse(url))
    return fail_("'" + url + "' is not an RBD image URL", 0);
  if (!connected_)
    return fail_("The Ceph client is not connected", 0);
  int rc = rados().ioctx_create(cluster_, u.pool.c_str(), &img.io_);
  if (rc < 0) {
    img.io_ = nullptr;
    return fail_("Failed to open the Ceph pool " + u.pool, rc);
  }
  if (!u.ns.empty())
    rados().ioctx_set_namespace(img.io_, u.ns.c_str());
  const char* snap = u.snapshot.empty() ? nullptr : u.snapshot.c_str();
  // A snapshot URL always opens read-only, since the writable open here takes no snapshot.
  rc = read_only || snap != nullptr ? rbd().open_read_only(img.io_, u.image.c_str(), &img.image_, snap)
                                    : rbd().open(img.io_, u.image.c_str(), &img.image_, nullptr);
  if (rc < 0) {
    img.image_ = nullptr;
    img.close();
    return fail_("Failed to open the RBD image " + url, rc);
  }
  img.name_ = url.substr(7);
  return true;
}

bool Ceph_Client::create_image(const std::string& url, std::uint64_t size)
{
  Image_Url u;
  if (!u.parse(url) || !u.snapshot.empty())
    return fail_("'" + url + "' is not an RBD image URL", 0);
  if (!connected_)
    return fail_("The Ceph client is not connected", 0);
  rados_ioctx_t io = nullptr;
  int rc = rados().ioctx_create(cluster_, u.pool.c_str(), &io);
  if (rc < 0)
    return fail_("Failed to open the Ceph pool " + u.pool, rc);
  if (!u.ns.empty())
    rados().ioctx_set_namespace(io, u.ns.c_str());
  // order is the log2 of the object size: 22 asks for 4 MiB objects.
  int order = 22;
  rc = rbd().create(io, u.image.c_str(), size, &order);
  // The io context is destroyed before rc is checked, so it is released on both paths.
  rados().ioctx_destroy(io);
  if (rc < 0)
    return fail_("Failed to make the RBD image " + url, rc);
  return true;
}

} // namespace ceph
