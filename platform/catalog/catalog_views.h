#pragma once
// The views of the view set "fusioncompute". Each answers a JSON array of backup-set records,
// oldest first, so that the set a caller wants is the last element.
//
// Which set is a base and which sets a restore replays: platform/catalog/chain_rules.h.
//
//   "catalogs2" {vm_uuid, resource_uuid, type}: the base of the next backup of that type.
//       cumulative: the VM's latest full set; any other type: the VM's latest set that is not
//       a cumulative one continuing a chain.
//   "catalogs" {vm_uuid, type, pool_uuid, limit}: the VM's latest `limit` sets of that
//       (effective) type stored in that pool, oldest first.
//   "restore2" {resource_uuid, vm_uuid, timepoint, set_uuid, pool_uuid}: the sets to replay to
//       restore the VM as it was. The target is the set named by set_uuid, else the latest set
//       finished at or before timepoint, else the latest set (pool_uuid, when given, keeps only
//       sets stored in that pool). Answered: the target's own base chain, from its full set
//       through each set read against the one before it, the target last. No target: an
//       empty array.
//
// resource_uuid, when given and not empty, keeps only the sets of that source resource.
// A time point is seconds since the epoch, or "YYYY-MM-DD HH:MM[:SS]" ('T' between date and
// time allowed) in the host's local time, or in UTC when it ends with 'Z'.
#include "platform/catalog/catalog_db.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

namespace catalog {

// False when the text is not a time point.
bool parse_timepoint(const std::string& text, std::uint32_t& out);

// Answers one view into out; false (with *error) for an unknown view, a bad query or a failed
// database read.
bool answer_view(Catalog_DB& db, const std::string& view, const json_spirit::Object& query,
                 json_spirit::Array& out, std::string* error);

} // namespace catalog
