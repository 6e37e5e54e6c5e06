#pragma once
// A connection to a Ceph cluster through librados, and the RBD images in it. Image URLs are
// "ceph://POOL/IMAGE", "ceph://POOL/NAMESPACE/IMAGE", each optionally with "@SNAPSHOT"; names
// are letters, digits, '_', '-' and '.'.
#include "platform/ceph/ceph_image.h"
#include "platform/json/json_spirit_value.h"
#include "platform/runtime/string_arg.h"

#include <rados/librados.h>

#include <string>
#include <utility>
#include <vector>

namespace ceph {

// The parts of an image URL; false when it is not one.
struct Image_Url {
  std::string pool, ns, image, snapshot;
  bool parse(const std::string& url);
};

// A Ceph client id (without "client."): 1 to 64 letters, digits, '_', '-' and '.', starting
// with a letter, digit or '_'.
bool is_safe_client_id(const std::string& id);
// A Ceph configuration file named by outside input: an absolute path of printable characters
// without ",", ";" or blanks (Ceph would read a list of files from them), without "." or ".."
// components, that is a regular file. The reason into *why on refusal.
bool check_config_path(const std::string& path, std::string* why);

class Ceph_Client {
public:
  // client_id without "client." (empty: the default client; one that is not a safe id leaves
  // the client unusable, every call failing); bounded_waits: a monitor or OSD that does not
  // answer fails a call after 30 (60) seconds instead of waiting on, unless the configuration
  // file sets those time-outs (client_mount_timeout, rados_mon_op_timeout, rados_osd_op_timeout).
  Ceph_Client(Basic_String_Arg<char> client_id, bool bounded_waits);
  ~Ceph_Client();
  Ceph_Client(const Ceph_Client&) = delete;
  Ceph_Client& operator=(const Ceph_Client&) = delete;

  // Sets each member (string, number or bool) as a Ceph setting. file_wins: a configuration
  // file read later may change them (one that sets a setting to the value it had before counts
  // as leaving it); otherwise they hold over any file. Before connect.
  bool set_configs(const json_spirit::Object& configs, bool file_wins);
  // Reads a configuration file (empty: Ceph's own search; otherwise it must pass
  // check_config_path). Before connect.
  bool set_configs(const std::string& config_file);
  bool connect();
  bool connected() const { return connected_; }

  // Opens the image of the URL into img; read_only for reading and listing only (an image at
  // a snapshot is always read-only).
  bool open_image(const std::string& url, Ceph_Image& img, bool read_only);
  // Makes an image of that size (for tests and tooling).
  bool create_image(const std::string& url, std::uint64_t size);

  // A Ceph setting's value as the client holds it now (the file_wins settings and the bounded
  // waits take effect at connect); empty when there is no such setting.
  std::string setting(const std::string& name) const;

  const std::string& error_text() const { return error_; }

private:
  bool fail_(const std::string& what, int rc);
  // A setting that a configuration file read after this may change; applied at connect.
  bool add_default_(const std::string& name, const std::string& value);

  // Ceph ranks a setting made through the API above any file, so a value the file may change
  // is set at connect, and only when the setting still holds what it held before the file.
  struct Default {
    std::string name, value, before;
  };
  std::vector<Default> defaults_;

  rados_t cluster_ = nullptr;
  bool connected_ = false;
  std::vector<std::pair<std::string, std::string>> final_configs_;  // set at connect
  std::string error_;
};

} // namespace ceph
