/*
 * Looks up VRM status words in a fixed table of key, key length and reported word. The closing
 * null entry yields "other" for any word the table lacks.
 */
#include "backup/fusioncompute/agent/common/status.h"

#include "backup/qorv/key_value.h"

namespace fusioncompute {

const char* unify_status(const std::string& status)
{
  static const Key2_Value_T<const char*> status_map[] = {
      {"normal", 6, "normal"},     {"fault", 5, "abnormal"},   {"running", 7, "running"},
      {"stopped", 7, "stopped"},   {"poweroff", 8, "stopped"}, {"pause", 5, "suspended"},
      {nullptr, 0, "other"},
  };
  return get_key_value_entry(status_map, status.data(), status.size())->value;
}

} // namespace fusioncompute
