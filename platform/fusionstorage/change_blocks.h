#pragma once
// Changed blocks of FusionStorage volumes and of change bitmaps.
//
// Change_Block_Querier asks the VBS tool (vbs_settings.h) which blocks of a volume snapshot
// changed since a base snapshot:
//
//   <tool> querydiff --manage-ip IP --host HOST --volume UUID --volume-size BYTES
//                    --snapshot NAME [--base NAME] --method METHOD
//
// which prints "block_size=<bytes>", then one "<offset> <length>" line per changed extent,
// counted in blocks. Without a base it lists the blocks that hold data.
#include "platform/client_io/block.h"
#include "platform/fusionstorage/vbs_settings.h"

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace fusionstorage {

struct VolumeInfo {
  std::string vol_uuid;
  unsigned long long vol_size = 0;  // bytes
};

// Overrides for one query.
struct Dsware_Config {
  std::string cli_path;  // the tool to run instead of the configured one
};

class Change_Block_Querier {
public:
  using VolumeInfo = fusionstorage::VolumeInfo;

  // waiting_timeout: seconds a query may take (0: the tool's configured time-out).
  explicit Change_Block_Querier(unsigned waiting_timeout);
  Change_Block_Querier(unsigned waiting_timeout, const VBS_Settings& settings);

  // Appends the changed extents (in blocks) to blocks and sets block_size (bytes per block).
  // The count of extents, or -1 on failure (a refused name, the tool failing or answering
  // something that does not describe extents of the volume). verbose logs the tool's answer.
  int query_dsware(const std::string& manage_ip, const std::string& host, const VolumeInfo& vol,
                   const std::string& snap_name, const std::string& base_name,
                   std::vector<Block>& blocks, std::size_t& block_size, const std::string& method,
                   const Dsware_Config* config, bool verbose);

private:
  VBS_Settings settings_;
};

// Reads the tool's querydiff answer (above) for a volume of vol_size bytes: appends the
// extents (in blocks) to blocks and sets block_size. The count of extents, or -1 after logging
// when the answer has no block size or an extent that is malformed or outside the volume
// (blocks and block_size then unchanged).
int parse_change_extents(const std::string& answer, unsigned long long vol_size,
                         const std::string& snap_name, std::vector<Block>& blocks,
                         std::size_t& block_size);

// Reads byte_count bytes of a bitmap from in and appends one Block per run of set bits:
// offset = index of the run's first bit, length = bits in the run. Bit i is bit i % 8 of byte
// i / 8, counted from the least significant bit when lsb_first, else from the most significant.
// The count of blocks appended, or -1 when the stream ends early.
int change_blocks_gen(std::istream& in, std::size_t byte_count, bool lsb_first,
                      std::vector<Block>& blocks);

} // namespace fusionstorage
