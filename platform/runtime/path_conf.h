#pragma once
// Where the agent keeps its files. The fixed paths keep their install texts
// ("/var/opt/varnel/orbane3/$COMPONENT/...", "/etc/opt/varnel/orbane3/$COMPONENT/...") and sit
// below a root directory named by the environment variable FC_ROOT_DIR (the file system root
// when unset), so tests and demos run in a scratch directory without root. "$COMPONENT" becomes
// the agent component's name: FC_COMPONENT, "agent" when unset or not a plain name.
#include <string>

#include <sys/types.h>

// The fixed path below the root directory, with $COMPONENT replaced.
std::string expand_fixed_path(const char* fixed);

// The component name that replaces $COMPONENT.
std::string agent_component();

// True for a name that may become one path component: not empty, not "." or "..", and without
// '/' or NUL. Names from outside (job ids, VM uuids) are checked with it before use.
bool is_safe_path_name(const char* name);
bool is_safe_path_name(const std::string& name);

// The path prefix/id/basename (prefix expanded as above). With `create` the directory
// prefix/id is made when missing: missing ancestors with mode 0755, the id's directory with
// `mode`. An id or basename that is not a safe name is refused: nothing is created and str() is
// empty.
class Path_Conf {
public:
  Path_Conf(const char* prefix, const char* id, bool create, const char* basename, mode_t mode);
  // The directory prefix/id alone.
  Path_Conf(const char* prefix, const char* id, bool create, mode_t mode);

  // False when a name was refused.
  bool valid() const { return valid_; }
  const char* str() const { return path_.c_str(); }
  // The errno of the first directory that could not be made, 0 when all went well.
  int mkdir_error() const { return mkdir_error_; }

private:
  void build_i(const char* prefix, const char* id, bool create, const char* basename, mode_t mode);

  std::string path_;
  bool valid_ = false;
  int mkdir_error_ = 0;
};
