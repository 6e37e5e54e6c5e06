/*
 * Turns job subtype and state numbers into their lower-case names and back, by indexing tables
 * whose order must follow the enums in job_types.h.
 */
#include "platform/job/job_types.h"

#include <cstring>

namespace {

const char* const subtype_names[] = {"none", "full", "incremental", "cumulative"};

const char* const state_names[] = {
  "none", "idle", "starting", "running", "pausing", "paused", "completing", "completed",
  "canceling", "canceled", "error", "created", "updated", "deleting", "deleted",
  "completed_with_errors", "dispatching", "skipped", "expired", "disabled", "aborting",
  "creating", "syncing", "switching", "activating", "opening",
};

} // namespace

const char* job_def_subtype_to_string(int subtype)
{
  // Example: 2 gives "incremental", while -1 or 4 give "unknown".
  constexpr int n = sizeof subtype_names / sizeof subtype_names[0];
  return subtype >= 0 && subtype < n ? subtype_names[subtype] : "unknown";
}

int job_def_subtype_from_string(const char* text, int dflt)
{
  if (text == nullptr)
    return dflt;
  constexpr int n = sizeof subtype_names / sizeof subtype_names[0];
  // The match is exact and case-sensitive: "Full" or null returns `dflt`, while "none" returns 0.
  for (int i = 0; i < n; ++i)
    if (std::strcmp(text, subtype_names[i]) == 0)
      return i;
  return dflt;
}

const char* job_state_to_string(int state)
{
  // State 25 gives "opening", the last entry; 26 is out of range.
  constexpr int n = sizeof state_names / sizeof state_names[0];
  return state >= 0 && state < n ? state_names[state] : "unknown";
}
