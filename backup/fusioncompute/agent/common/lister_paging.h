#pragma once
// The paging loop behind every read of a VRM list. A negative limit reads the whole list; a limit
// of 0 or more reads one page (of `limit` records when 1..50, else of 50).
//
// Each page moves the offset on by the number of elements VRM's reply held (VRM may answer fewer
// than asked for, and counts its own nodes). A read ends at an empty page, or once the elements
// read reach the reply's "total" when VRM gives one. A total that moves between the pages of a
// read (a VM made or deleted meanwhile) means records may have slid past a page boundary: the
// list is read again from the start, up to LIST_READS reads in all. The caller is handed the
// records of one unchanged read, never a mix of reads; when every read changed, either nothing
// (On_Change::REFUSE) or every record some read saw, once each (On_Change::TAKE_EVERY_READ).
//
// Paging also fails when a page repeats the previous one (a VRM that ignores the offset would
// otherwise be read forever) or when a read passes Lister::MAX_PAGES pages.
#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/list_page.h"

#include <ace/Log_Msg.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fusioncompute {

enum { LIST_READS = 3 };

namespace detail {

// One read from offset 0 to the end of the list, its records moved into `got`; `changed` tells
// whether VRM's total moved between its pages.
template <class Records, class Query, class Uri_Of>
bool read_list_once(const std::string& uri, int limit, int page_size, Records& records,
                    Query& query, Uri_Of& uri_of, Records& got, bool& changed)
{
  std::vector<std::string> previous;
  std::vector<std::string> current;
  long long first_total = -1;
  std::size_t read = 0;  // elements VRM answered so far
  int offset = 0;
  changed = false;
  for (int page = 0;; ++page) {
    if (page == Lister::MAX_PAGES) {
      ACE_ERROR((LM_ERROR, "Stopped reading '%s' after %d pages.\n", uri.c_str(), page));
      return false;
    }
    records.clear();
    List_Page held;
    if (!query(offset, page_size, held))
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
    for (auto& r : records)
      got.push_back(std::move(r));
    if (held.total >= 0) {
      if (first_total < 0)
        first_total = held.total;
      else if (held.total != first_total)
        changed = true;
    }
    read += held.held;
    if (held.held == 0 || limit >= 0 ||
        (held.total >= 0 && read >= static_cast<unsigned long long>(held.total)))
      return true;
    if (held.held > static_cast<std::size_t>(INT_MAX - offset)) {
      ACE_ERROR((LM_ERROR, "Stopped reading '%s': its offsets pass %d.\n", uri.c_str(), INT_MAX));
      return false;
    }
    offset += static_cast<int>(held.held);
    previous.swap(current);
  }
}

} // namespace detail

// query(offset, page_size, held) fills `records` with one page (they are cleared before) and
// `held` with what VRM's reply held; uri_of(r) names a record, so that a repeated page shows and
// the reads can be joined; take(r) turns a record into items.
template <class Records, class Query, class Uri_Of, class Take>
List_Read page_through(const std::string& uri, int limit, Records& records, Query&& query,
                       Uri_Of&& uri_of, Take&& take, On_Change on_change = On_Change::REFUSE)
{
  const int page_size = limit >= 1 && limit <= Lister::PAGE_SIZE ? limit : Lister::PAGE_SIZE;
  records.reserve(static_cast<size_t>(page_size));
  Records every;  // TAKE_EVERY_READ: each record that a changed read saw, once
  std::set<std::string> every_uri;
  for (int n = 1;; ++n) {
    Records got;
    bool changed = false;
    if (!detail::read_list_once(uri, limit, page_size, records, query, uri_of, got, changed))
      return List_Read::FAILED;
    if (!changed) {
      for (const auto& r : got)
        take(r);
      return List_Read::COMPLETE;
    }
    if (on_change == On_Change::TAKE_EVERY_READ)
      for (auto& r : got)
        if (every_uri.insert(uri_of(r)).second)
          every.push_back(std::move(r));
    if (n == LIST_READS) {
      ACE_DEBUG((LM_INFO, "The list '%s' kept changing while it was read, %d times.\n",
                 uri.c_str(), n));
      for (const auto& r : every)
        take(r);
      return List_Read::KEPT_CHANGING;
    }
    ACE_DEBUG((LM_INFO, "The list '%s' changed while it was read; reading it again.\n",
               uri.c_str()));
  }
}

} // namespace fusioncompute
