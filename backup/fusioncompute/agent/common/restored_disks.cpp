#include "backup/fusioncompute/agent/common/restored_disks.h"

#include <set>

namespace fusioncompute {

std::vector<Restored_Volume> restored_volumes(const Backup_Chain& chain, bool over_existing)
{
  std::vector<Restored_Volume> out;
  if (chain.empty())
    return out;
  const FusionCompute_Backup_Set& last = chain.back();
  std::set<std::string> wanted;
  for (const FusionCompute_Backup_Set::Volume& v : last.volumes)
    wanted.insert(v.uuid);
  std::set<std::string> taken;
  for (const FusionCompute_Backup_Set& set : chain)
    for (const Backup_Piece& piece : set.pieces) {
      if (wanted.count(piece.object) == 0 || !taken.insert(piece.object).second)
        continue;
      // A piece of a volume its own set does not list is refused by the restore itself; its
      // record is then the last set's.
      const FusionCompute_Backup_Set::Volume* record = set.get_volume(piece.object);
      out.push_back({piece.object, record != nullptr ? record : last.get_volume(piece.object)});
    }
  // A backed-up disk without any piece read as zeros; a disk that may hold other data is
  // cleared.
  if (over_existing)
    for (const FusionCompute_Backup_Set::Volume& v : last.volumes)
      if (v.block_size != 0 && taken.insert(v.uuid).second)
        out.push_back({v.uuid, &v});
  return out;
}

std::shared_ptr<const Volume> target_disk(const FusionCompute_VM& target, const std::string& uuid)
{
  if (std::shared_ptr<const Volume> v = target.get_volume(uuid))
    return v;
  return target.get_volume_by_name(uuid);
}

Written_Disks written_disks(const FusionCompute_VM& target, const Backup_Chain& chain,
                            bool over_existing)
{
  Written_Disks out;
  for (const Restored_Volume& r : restored_volumes(chain, over_existing))
    if (const std::shared_ptr<const Volume> disk = target_disk(target, r.uuid))
      out.emplace(disk->uuid, disk->name);
  return out;
}

} // namespace fusioncompute
