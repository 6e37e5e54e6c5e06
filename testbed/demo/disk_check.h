#pragma once
// What the demo writes into a disk before it snapshots it, and the check of what it reads back:
// every byte equal to the simulator's disk file, and the written pattern where it was put.
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"
#include "testbed/world/hex_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Patch {
  uint64_t offset = 0;
  std::string bytes;
};

// Patches for a disk of this size: one just past 1 MiB at an odd offset, one across the middle
// that straddles a read unit's boundary, and the last 4 KiB. Bytes from a fixed seed, so that
// each run writes the same.
std::vector<Patch> disk_patches(uint64_t disk_size);

// Lower-case hex of the bytes.
using testbed::to_hex;

struct Read_Stats {
  uint64_t bytes = 0;
  double read_seconds = 0;  // time spent inside read_disk only
};

// Reads [0, disk_size) through the client in read_unit requests and compares each with the
// same range of `file` (whose size must be disk_size) and with the patches it overlaps. False,
// with error set, at the first failed read or difference.
bool read_and_compare(fusioncompute::FusionCompute_Client& client, uint64_t disk_size,
                      size_t read_unit, const std::string& file,
                      const std::vector<Patch>& patches, Read_Stats& stats, std::string& error);

} // namespace demo
