/*
 * Applies the chain rules to a VM's sets in commit order. pick_base walks backward to the latest
 * set a backup of a given type would be read against. base_chain walks from a target back to its
 * chain start, following each set's recorded base_uuid or, when it records none, re-deriving its
 * base with pick_base limited to the set's incarnation. recorded_base parses a row's record to
 * read that uuid.
 */
#include "platform/catalog/chain_rules.h"

#include "platform/json/json_parser.h"

#include <algorithm>

namespace catalog {
namespace {

bool fail(std::string* error, const std::string& text)
{
  if (error != nullptr)
    *error = text;
  return false;
}

// The "base_uuid" the record names; empty when it names none (a set stored before sets
// recorded their base). False when the record cannot be read.
bool recorded_base(const Set_Row& r, std::string& base, std::string* error)
{
  base.clear();
  json_spirit::Value v;
  std::string why;
  if (!json_spirit::read(r.record, v, &why) || v.type() != json_spirit::obj_type)
    return fail(error, "the catalog record of backup set " + r.uuid + " is damaged: " + why);
  const json_spirit::Value* b = json_spirit::object_get_value(v.get_obj(), "base_uuid");
  // A missing or null base_uuid gives an empty base, not an error; a non-string one fails.
  if (b == nullptr || b->is_null())
    return true;
  if (b->type() != json_spirit::str_type)
    return fail(error, "the catalog record of backup set " + r.uuid + " names no base set");
  base = b->get_str();
  return true;
}

} // namespace

const Set_Row* pick_base(const std::vector<Set_Row>& sets, std::size_t end, const std::string& type,
                         const std::string* incarnation)
{
  // A cumulative backup takes only a chain start; any other type takes the latest set that is not
  // cumulative. std::min keeps an end past the vector in range.
  const bool want_start = type == "cumulative";
  for (std::size_t i = std::min(end, sets.size()); i > 0; --i) {
    const Set_Row& r = sets[i - 1];
    if (incarnation != nullptr && r.incarnation != *incarnation)
      continue;
    if (want_start ? r.is_chain_base() : r.effective_type() != "cumulative")
      return &r;
  }
  return nullptr;
}

bool base_chain(const std::vector<Set_Row>& sets, std::size_t target,
                std::vector<const Set_Row*>& out, std::string* error)
{
  out.clear();
  if (target >= sets.size())
    return fail(error, "no such backup set");
  std::size_t at = target;
  // Each step moves to an earlier set, so the walk ends.
  while (!sets[at].is_chain_base()) {
    const Set_Row& r = sets[at];
    out.push_back(&r);
    std::string base;
    if (!recorded_base(r, base, error))
      return false;
    // next starts equal to at, so finding no base leaves it unchanged and is caught below.
    std::size_t next = at;
    if (base.empty()) {
      // The set's own recorded type and incarnation re-derive its base among the sets committed
      // before it.
      const Set_Row* b = pick_base(sets, at, r.type, &r.incarnation);
      if (b != nullptr)
        next = static_cast<std::size_t>(b - sets.data());
    } else {
      // Only earlier sets of the same chain are searched, latest first.
      for (std::size_t i = at; i > 0; --i)
        if (sets[i - 1].uuid == base && sets[i - 1].incarnation == r.incarnation) {
          next = i - 1;
          break;
        }
    }
    if (next == at)
      return fail(error, "backup set " + sets[target].uuid + " has no full backup set in its chain '" +
                             sets[target].incarnation + "'" +
                             (base.empty() ? std::string() : ": its base set " + base + " is not a set of that chain"));
    at = next;
  }
  out.push_back(&sets[at]);
  // The walk collected target first and chain start last. Example: full F, then I1, then target I2
  // are collected as I2, I1, F and answered as F, I1, I2.
  std::reverse(out.begin(), out.end());
  return true;
}

} // namespace catalog
