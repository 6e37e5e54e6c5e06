#pragma once
// Which set a backup is read against and which sets a restore replays: one rule for both views.
//
// A backup chain is the sets that share an "incarnation". A set whose incarnation is its own
// uuid starts its chain and holds every block of the VM. Every other set holds the blocks
// changed since its base, the set it was read against; a set records its base's uuid under
// "base_uuid". The base of the next backup: for a cumulative one the VM's latest set that
// starts a chain, for any other the VM's latest set that is not a cumulative one continuing a
// chain (a cumulative set's own snapshots are deleted when it ends). A set stored without
// "base_uuid" had its base picked by that rule when it was made, so the same rule over the sets
// of its chain committed before it gives that base back.
//
// Restoring a set replays exactly its base chain: the set that starts the chain, then each set
// on top of the one it was read against, up to the set itself. A block that went back to the
// content it had at a base is in no later set, so a set that was not read against (say a
// cumulative one between two incrementals) must never be replayed under it.
#include "platform/catalog/catalog_db.h"

#include <string>
#include <vector>

namespace catalog {

// The base of a backup of type `type` among sets[0, end) (commit order); with `incarnation`
// not null, only sets of that chain count. Null when there is none.
const Set_Row* pick_base(const std::vector<Set_Row>& sets, std::size_t end, const std::string& type,
                         const std::string* incarnation);

// The sets to replay to restore sets[target], oldest first, the target last. False (with
// *error) when the chain is broken: a base the catalog does not hold, or no chain start.
bool base_chain(const std::vector<Set_Row>& sets, std::size_t target,
                std::vector<const Set_Row*>& out, std::string* error);

} // namespace catalog
