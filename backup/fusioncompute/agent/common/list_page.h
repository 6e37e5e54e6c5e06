#pragma once
// What one page of a VRM list held, as the paging loop needs it (how far to move the offset,
// whether the list changed while it was read), and how a whole read of a list ended.

#include <cstddef>

namespace fusioncompute {

struct List_Page {
  // Every element of the reply's list: VRM's own nodes and elements that are no record count too,
  // since VRM counts them in its offsets.
  std::size_t held = 0;
  // VRM's "total" of the list; -1 when the reply gives none.
  long long total = -1;
};

enum class List_Read {
  COMPLETE,       // one read saw the whole list unchanged; its records were taken
  FAILED,         // nothing was taken
  KEPT_CHANGING,  // every read saw the list change; what was taken follows On_Change
};

// What the caller gets of a list that kept changing: nothing, or every record some read saw.
enum class On_Change { REFUSE, TAKE_EVERY_READ };

} // namespace fusioncompute
