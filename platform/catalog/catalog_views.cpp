/*
 * Answers the three catalog views for one VM. answer_view checks the view name, reads the query
 * object into a Query, loads the VM's sets through sets_of_vm and hands them to that view's
 * function. Each view function picks rows from the vector and appends each picked row's stored
 * record, parsed as a JSON object, to out. The views rely on the vector being in commit order,
 * oldest first, and leave the choice of base and replay chain to pick_base and base_chain.
 * parse_timepoint turns restore2's timepoint into seconds since the epoch.
 */
#include "platform/catalog/catalog_views.h"

#include "platform/catalog/chain_rules.h"

#include "platform/json/json_parser.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace catalog {
namespace {

// The kind answer_view asks the database for, so only sets of this view set are read.
const char* const kind = "fusioncompute";

// Query members after read_query; a member that is absent or null stays empty, which the views
// read as no condition on it.
struct Query {
  std::string vm_uuid;
  std::string resource_uuid;
  std::string type;
  std::string pool_uuid;
  std::string timepoint;
  std::string set_uuid;
  std::int64_t limit = 0;  // 0: no limit
};

// Stores text in *error when the caller gave a place for it, and returns false so failures can be
// returned in one statement.
bool fail(std::string* error, const std::string& text)
{
  if (error != nullptr)
    *error = text;
  return false;
}

// Reads the string members the view knows; a member of another kind fails the query.
bool read_query(const json_spirit::Object& obj, Query& q, std::string* error)
{
  // Pairs each key with the Query field it fills, so one loop checks all six string members alike.
  struct Member {
    const char* key;
    std::string* out;
  } members[] = {{"vm_uuid", &q.vm_uuid},     {"resource_uuid", &q.resource_uuid},
                 {"type", &q.type},           {"pool_uuid", &q.pool_uuid},
                 {"timepoint", &q.timepoint}, {"set_uuid", &q.set_uuid}};
  for (const Member& m : members) {
    const json_spirit::Value* v = json_spirit::object_get_value(obj, m.key);
    // Absent and JSON null both leave the member unset.
    if (v == nullptr || v->is_null())
      continue;
    if (v->type() != json_spirit::str_type)
      return fail(error, std::string("query member \"") + m.key + "\" is not a string");
    *m.out = v->get_str();
  }
  // limit is read only when present; a value object_get cannot read as an integer, or a negative
  // one, fails the query, and 0 keeps the meaning "no limit".
  if (json_spirit::object_get_value(obj, "limit") != nullptr) {
    long long n = 0;
    if (!json_spirit::object_get(obj, "limit", n) || n < 0)
      return fail(error, "query member \"limit\" is not a count");
    q.limit = n;
  }
  // Every view selects by VM, so a query without vm_uuid fails before the database is read.
  if (q.vm_uuid.empty())
    return fail(error, "the query names no vm_uuid");
  return true;
}

// A row whose record is not a JSON object fails the whole answer instead of being skipped.
bool add_record(const Set_Row& r, json_spirit::Array& out, std::string* error)
{
  json_spirit::Value v;
  std::string why;
  if (!json_spirit::read(r.record, v, &why) || v.type() != json_spirit::obj_type)
    return fail(error, "the catalog record of backup set " + r.uuid + " is damaged: " + why);
  out.push_back(std::move(v));
  return true;
}

// An empty pool matches every row; otherwise the row must list that pool among its pools.
bool in_pool(const Set_Row& r, const std::string& pool)
{
  return pool.empty() || std::find(r.pools.begin(), r.pools.end(), pool) != r.pools.end();
}

bool catalogs2(const std::vector<Set_Row>& sets, const Query& q, json_spirit::Array& out,
               std::string* error)
{
  // pick_base searches all rows with no incarnation filter; finding no base gives an empty array
  // and success.
  const Set_Row* base = pick_base(sets, sets.size(), q.type, nullptr);
  return base == nullptr || add_record(*base, out, error);
}

bool catalogs(const std::vector<Set_Row>& sets, const Query& q, json_spirit::Array& out,
              std::string* error)
{
  // Hits keep commit order; the last limit of them are answered. Example: 5 hits and limit 2 give
  // from = 3, so hits 3 and 4, oldest first.
  std::vector<const Set_Row*> hits;
  for (const Set_Row& r : sets)
    if ((q.type.empty() || r.effective_type() == q.type) && in_pool(r, q.pool_uuid))
      hits.push_back(&r);
  std::size_t from = 0;
  if (q.limit > 0 && hits.size() > static_cast<std::size_t>(q.limit))
    from = hits.size() - static_cast<std::size_t>(q.limit);
  for (std::size_t i = from; i < hits.size(); ++i)
    if (!add_record(*hits[i], out, error))
      return false;
  return true;
}

bool restore2(const std::vector<Set_Row>& sets, const Query& q, json_spirit::Array& out,
              std::string* error)
{
  std::uint32_t until = 0;
  if (!q.timepoint.empty() && !parse_timepoint(q.timepoint, until))
    return fail(error, "\"" + q.timepoint + "\" is not a time point");
  const Set_Row* target = nullptr;
  // The last match wins: with set_uuid, the row of that uuid; otherwise the latest row whose
  // end_time is at or before the time point, or the latest row when no time point is given.
  for (const Set_Row& r : sets) {
    if (!in_pool(r, q.pool_uuid))
      continue;
    if (!q.set_uuid.empty()) {
      if (r.uuid == q.set_uuid)
        target = &r;
    } else if (q.timepoint.empty() || r.end_time <= until) {
      target = &r;  // the latest so far
    }
  }
  // No target is a successful empty answer, not an error.
  if (target == nullptr)
    return true;
  std::vector<const Set_Row*> chain;
  // base_chain takes the target's index, found from its address in sets.
  if (!base_chain(sets, static_cast<std::size_t>(target - sets.data()), chain, error))
    return false;
  for (const Set_Row* r : chain)
    if (!add_record(*r, out, error))
      return false;
  return true;
}

} // namespace

bool parse_timepoint(const std::string& text, std::uint32_t& out)
{
  if (text.empty())
    return false;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // More than ten digits cannot fit in 32 bits, and this check keeps stoull from throwing on an
    // out-of-range value. Example: "4294967296" has ten digits but exceeds 0xffffffff and is
    // refused below.
    if (text.size() > 10)
      return false;
    const unsigned long long v = std::stoull(text);
    if (v > 0xffffffffull)
      return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  struct tm tm = {};
  int consumed = 0;
  char sep = 0;
  // %n records how many characters the date and the minutes used, so the remainder can be checked;
  // a separator other than a blank or 'T' fails.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &sep, &tm.tm_hour, &tm.tm_min, &consumed) != 6 ||
      (sep != ' ' && sep != 'T'))
    return false;
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  // Seconds are read only when at least three characters follow and the first is a colon; a
  // shorter tail such as ":5" is then refused as trailing text.
  if (rest.size() >= 3 && rest[0] == ':') {
    int n = 0;
    if (std::sscanf(rest.c_str(), ":%2d%n", &tm.tm_sec, &n) != 1)
      return false;
    rest = rest.substr(static_cast<std::size_t>(n));
  }
  // After optional seconds, only nothing (local time) or a lone 'Z' (UTC) may remain.
  const bool utc = rest == "Z";
  if (!rest.empty() && !utc)
    return false;
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_year < 1970)
    return false;
  // struct tm counts years from 1900 and months from 0; tm_isdst -1 lets mktime decide daylight
  // saving for a local time.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const time_t t = utc ? timegm(&tm) : mktime(&tm);
  // Times before the epoch or beyond 32 bits are refused, so the cast keeps the value.
  if (t < 0 || static_cast<unsigned long long>(t) > 0xffffffffull)
    return false;
  out = static_cast<std::uint32_t>(t);
  return true;
}

bool answer_view(Catalog_DB& db, const std::string& view, const json_spirit::Object& query,
                 json_spirit::Array& out, std::string* error)
{
  // out is cleared first, so it holds only this call's records.
  out.clear();
  if (view != "catalogs" && view != "catalogs2" && view != "restore2")
    return fail(error, "unknown view \"" + view + "\"");
  Query q;
  if (!read_query(query, q, error))
    return false;
  std::vector<Set_Row> sets;
  // A failed read reports the database's own error text.
  if (!db.sets_of_vm(kind, q.vm_uuid, q.resource_uuid, sets))
    return fail(error, db.error());
  if (view == "catalogs2")
    return catalogs2(sets, q, out, error);
  if (view == "catalogs")
    return catalogs(sets, q, out, error);
  // Only restore2 remains after the name check above.
  return restore2(sets, q, out, error);
}

} // namespace catalog
