#pragma once
// Splits a disk's changed blocks among workers: each partition becomes one chunk image.
#include "platform/client_io/block.h"

#include <cstddef>
#include <optional>
#include <vector>

using Partitions = std::vector<Blocks>;

// At most n partitions that together hold every byte of blocks exactly once, in disk order:
// the extents are sorted and overlapping or touching ones merged, then cut into partitions of
// nearly equal size, every cut on a multiple of block_size. No partition is empty, so fewer
// than n come back when there is little to share; no blocks give no partitions.
// Fails (no value) when block_size or n is 0, or an extent runs past the largest offset.
std::optional<Partitions> partition_blocks(const std::vector<Block>& blocks,
                                           std::size_t block_size, std::size_t n);
