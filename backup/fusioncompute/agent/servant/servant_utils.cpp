/*
 * Helpers the backup servant shares. query_normal turns VRM's hex change bitmap for a volume's
 * current snapshot into block extents. The other functions build names: a disk's task name, a
 * chunk path in the form the catalog keeps it, and the names DSWare may use for a volume or its
 * snapshot. Each function stands alone and keeps no state.
 */
#include "backup/fusioncompute/agent/servant/servant_utils.h"

#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/vrm_bitmap_reply.h"
#include "backup/fusioncompute/agent/servant/disk_backup.h"
#include "backup/qorv/hex.h"
#include "backup/qorv/string_format.h"
#include "platform/fusionstorage/change_blocks.h"

#include <ace/Log_Msg.h>

#include <sstream>

namespace fusioncompute {

int query_normal(const Volume& vol, const std::string& last_chg_id, FusionCompute_VCenter& vcenter,
                 std::vector<Block>& blocks, std::size_t& block_size)
{
  const std::shared_ptr<Vol_Snapshot> snap = vol.curr_snapshot.lock();
  if (!snap) {
    ACE_ERROR((LM_ERROR, "Missing snapshot of volume[%s].\n", vol.urn.c_str()));
    return -1;
  }
  // Each bitmap bit covers 0x200000 bytes (2 MiB). count is the number of such blocks the volume's
  // size in bytes divides into, rounded down.
  block_size = 0x200000;
  const std::uint64_t count = gb_2_bytes(static_cast<std::uint64_t>(vol.quantity)) / block_size;
  std::string bitmap;
  const int rc = vcenter.query_bitmap(vol.uri, snap->uuid, snap->vol_cbt_create_time, last_chg_id,
                                      0, count, &bitmap);
  if (rc < 0)
    return rc;
  // Two hex digits make one byte, so the converted bitmap must be exactly half the hex length. The
  // conversion writes the bytes over the front of the same string, which is then cut to got.
  const std::size_t expected = bitmap.size() / 2;
  std::size_t got = 0;
  // An empty bitmap skips the conversion. got stays 0, which equals expected, and
  // check_change_bitmap then judges the empty bitmap against count.
  if (!bitmap.empty())
    got = hex_string_to_binary_t(bitmap.data(), bitmap.data() + bitmap.size(),
                                 reinterpret_cast<unsigned char*>(&bitmap[0]), bitmap.size());
  if (got != expected) {
    ACE_ERROR((LM_ERROR, "Failed to convert hex bitmap to binary bitmap.\n"));
    return -1;
  }
  bitmap.resize(got);
  // A short or miscounted bitmap would read as "unchanged" where it says nothing: refuse it.
  if (!check_change_bitmap(bitmap, count, rc, vol.urn))
    return -1;
  std::istringstream in(bitmap);
  return fusionstorage::change_blocks_gen(in, got, true, blocks);
}

std::string disk_identity(const Disk_Backup& disk)
{
  return string_sprintf("@Disk %s-%s", disk.name().c_str(), disk.uuid().c_str());
}

std::string get_compatible_bset_path(const std::string& path)
{
  const std::string::size_type slash = path.find('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string get_dsware_snap_name(const Vol_Snapshot& snap)
{
  return !snap.uuid.empty() ? snap.uuid : snap.snap_name_on_dev;
}

std::string get_dsware_snap_name(const FusionCompute_Backup_Set::Volume::Snapshot& snap)
{
  return !snap.uuid.empty() ? snap.uuid : snap.snap_name_on_dev;
}

std::vector<std::string> get_possible_dsware_snap_names(const Volume& vol)
{
  std::string bare;
  for (char c : vol.uuid)
    if (c != '-')
      bare += c;
  // For uuid "ab-cd" the result is {"ab-cd", "abcd"}; a uuid without "-" yields the same name
  // twice.
  return {vol.uuid, bare};
}

} // namespace fusioncompute
