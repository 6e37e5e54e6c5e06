/*
 * Merges a disk's extents into sorted, disjoint runs and deals them into at most n partitions of
 * about share bytes each, rounding cuts up to a block boundary.
 */
#include "platform/client_io/partition_blocks.h"

#include <algorithm>
#include <limits>

std::optional<Partitions> partition_blocks(const std::vector<Block>& blocks,
                                           std::size_t block_size, std::size_t n)
{
  if (block_size == 0 || n == 0)
    return std::nullopt;
  Blocks merged;
  merged.reserve(blocks.size());
  for (const Block& b : blocks) {
    if (b.length == 0)
      continue;
    // An extent whose end would wrap past the largest unsigned long long fails, so end() below is
    // exact.
    if (b.offset > std::numeric_limits<unsigned long long>::max() - b.length)
      return std::nullopt;
    merged.push_back(b);
  }
  std::sort(merged.begin(), merged.end(),
            [](const Block& a, const Block& b) { return a.offset < b.offset; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    // Touching extents merge too: [0,+10) and [10,+5) become [0,+15).
    if (out > 0 && merged[i].offset <= merged[out - 1].end()) {
      const unsigned long long end = std::max(merged[out - 1].end(), merged[i].end());
      merged[out - 1].length = end - merged[out - 1].offset;
    } else {
      merged[out++] = merged[i];
    }
  }
  merged.resize(out);

  Partitions parts;
  unsigned long long total = 0;
  for (const Block& b : merged)
    total += b.length;
  if (total == 0)
    return parts;
  // Share in whole blocks, rounded up, so that n partitions always suffice.
  const unsigned long long bs = block_size;
  const unsigned long long units = (total + bs - 1) / bs;
  // For example, total 10000, block_size 4096 and n 2 give units 3 and share 8192; 2 × 8192 covers
  // the 10000 bytes.
  const unsigned long long share = ((units + n - 1) / n) * bs;

  Blocks cur;
  unsigned long long cur_bytes = 0;
  for (const Block& b : merged) {
    unsigned long long off = b.offset;
    unsigned long long left = b.length;
    while (left > 0) {
      unsigned long long take = left;
      // The last partition is never cut and takes whatever remains.
      if (parts.size() + 1 < n && cur_bytes + left > share) {
        // Cut at the first multiple of the block size at or after the share is reached.
        const unsigned long long want = off + (share - cur_bytes);
        const unsigned long long aligned = ((want + bs - 1) / bs) * bs;
        take = std::min(left, aligned - off);
      }
      if (take > 0) {
        cur.emplace_back(off, take);
        cur_bytes += take;
        off += take;
        left -= take;
      }
      // A partial take always closes the partition; reaching the share at an extent's end also
      // closes it, except in the last partition.
      if (left > 0 || (parts.size() + 1 < n && cur_bytes >= share)) {
        if (!cur.empty())
          parts.push_back(std::move(cur));
        cur.clear();
        cur_bytes = 0;
      }
    }
  }
  if (!cur.empty())
    parts.push_back(std::move(cur));
  return parts;
}
