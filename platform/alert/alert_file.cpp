/*
 * Appends alerts to a file in each job definition's folder. job_alert_file_path only computes that
 * file's path. append_job_alert_file opens the folder one name at a time from the fixed prefix,
 * then appends one JSON line through a descriptor opened relative to that folder.
 */
#include "platform/alert/alert_file.h"

#include "platform/json/json_dump.h"
#include "platform/runtime/path_conf.h"
#include "platform/runtime/state_file.h"
#include "platform/runtime/state_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {
const char* const PREFIX = "/var/opt/varnel/orbane3/$COMPONENT/act/job";
}

std::string job_alert_file_path(const std::string& def_id)
{
  const Path_Conf p(PREFIX, def_id.c_str(), false, "alerts", 0750);
  // When Path_Conf reports the combination invalid, an empty string is returned rather than a
  // partial path.
  return p.valid() ? std::string(p.str()) : std::string();
}

bool append_job_alert_file(const std::string& def_id, std::int64_t error_id,
                           const json_spirit::Value& params, int count)
{
  // The job's folder is reached without following a link: alerts go nowhere else.
  std::vector<std::string> names;
  // The id is checked before it becomes a path component, then appended after the prefix's names,
  // so the folder opened is the prefix followed by the id.
  if (!is_safe_path_name(def_id) || !State_Folder::names_of(PREFIX, names))
    return false;
  names.push_back(def_id);
  State_Folder folder;
  std::string error;
  if (!folder.open(names, true, 0750, error))
    return false;
  json_spirit::Object o;
  o["error_id"] = static_cast<long long>(error_id);
  o["params"] = params;
  o["count"] = count;
  o["time"] = static_cast<long long>(::time(nullptr));
  // The whole line, newline included, is built before the file is opened, so a single write
  // carries it.
  std::string line = json_spirit::JSON_Dump(o).str();
  line += '\n';
  const int fd = open_state_file_at(folder, "alerts", "job alert file",
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640, error);
  if (fd < 0)
    return false;
  const ssize_t n = ::write(fd, line.data(), line.size());
  // A short write counts as failure; close is still called, and its failure also yields false.
  const bool ok = n == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && ok;
}
