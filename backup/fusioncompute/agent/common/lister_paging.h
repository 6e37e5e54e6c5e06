#pragma once
// The paging loop behind the lister's scans. A negative limit reads page after page until one
// comes back empty; a limit of 0 or more reads one page (of `limit` records when 1..50, else of
// 50). Paging also ends, as a failure, when a page repeats the previous one (a VRM that ignores
// the offset would otherwise be read forever) or when Lister::MAX_PAGES pages were read.
#include "backup/fusioncompute/agent/common/lister.h"

#include <ace/Log_Msg.h>

#include <string>
#include <vector>

namespace fusioncompute {

// query(offset, page_size) fills `records` with one page (they are cleared before); uri_of(r)
// names a record, so that a repeated page shows; take(r) turns a record into items.
template <class Records, class Query, class Uri_Of, class Take>
bool page_through(const std::string& uri, int limit, Records& records, Query&& query,
                  Uri_Of&& uri_of, Take&& take)
{
  const int page_size = limit >= 1 && limit <= Lister::PAGE_SIZE ? limit : Lister::PAGE_SIZE;
  records.reserve(static_cast<size_t>(page_size));
  std::vector<std::string> previous;
  std::vector<std::string> current;
  int offset = 0;
  for (int page = 0;; ++page) {
    if (page == Lister::MAX_PAGES) {
      ACE_ERROR((LM_ERROR, "Stopped reading '%s' after %d pages.\n", uri.c_str(), page));
      return false;
    }
    records.clear();
    if (!query(offset, page_size))
      return false;
    current.clear();
    for (const auto& r : records)
      current.push_back(uri_of(r));
    if (!current.empty() && current == previous) {
      ACE_ERROR((LM_ERROR,
                 "VRM answered the page at offset %d of '%s' with the previous page again; "
                 "stopped reading.\n",
                 offset, uri.c_str()));
      return false;
    }
    for (const auto& r : records)
      take(r);
    if (records.empty() || limit >= 0)
      return true;
    previous.swap(current);
    offset += page_size;
  }
}

} // namespace fusioncompute
