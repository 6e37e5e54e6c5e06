#pragma once
// Storage kinds, transfer modes and the sizes and parallelism defaults shared by the plug-in.
#include "backup/qorv/key_value.h"

#include <cstddef>
#include <cstdint>

namespace fusioncompute {

// The storage kind of a disk; VRM names them "DSWARE", "FusionOneStorage" and "normal".
enum Disk_Backup_Type : int { DSWARE = 0, FUSIONONE = 1, NFS = 2, UNKNOWN = 3 };

// The transfer mode a backup resource hands to the CNA client.
enum FusionCompute_Mode : unsigned { FusionCompute_Mode_SAN = 0, FusionCompute_Mode_LAN = 1 };

// How the CNA client opens a remote disk file.
enum FusionCompute_Open_Mode : unsigned {
  FusionCompute_Open_Mode_READ = 0,
  FusionCompute_Open_Mode_WRITE = 1
};

// One row of DISK_BACKUP_TYPE_TABLE: a name, its length and its kind; the last row has no name
// and the kind UNKNOWN.
using Disk_Backup_Type_Entry = Key2_Value_T<Disk_Backup_Type>;

extern const Disk_Backup_Type_Entry DISK_BACKUP_TYPE_TABLE[];

// VRM's name of a kind; "unknown" for UNKNOWN and any value outside the table (never null).
const char* disk_backup_type_to_str(Disk_Backup_Type type);
// The kind of a VRM name (whole text, case-sensitive); UNKNOWN for null or any other text.
Disk_Backup_Type str_to_disk_backup_type(const char* str);

const std::size_t FUSIONCOMPUTE_BLK_SIZE = 2097152;
const std::size_t FUSIONCOMPUTE_MIN_BUFFER_SIZE = 65536;
const std::size_t FUSIONCOMPUTE_MAX_BUFFER_SIZE = 8388608;
const int FUSIONCOMPUTE_MAX_PARALLELISM = 8;
const int FUSIONCOMPUTE_DEFAULT_CHANNELS = 2;
const int FUSIONCOMPUTE_DEFAULT_PARALLEL_VMS = 2;
const int FUSIONCOMPUTE_DEFAULT_PARALLEL_VMS_PER_HOST = 2;
const int FUSIONCOMPUTE_DEFAULT_PARALLEL_DISKS_PER_VM = 2;
const int FUSIONCOMPUTE_DEFAULT_PARALLEL_WORKERS_PER_DISK = 2;
const int FUSIONCOMPUTE_DEFAULT_PARALLEL_DISK_SHARED_SIZE = 2;

// Gigabytes to bytes (v << 30, in 64-bit arithmetic).
constexpr std::uint64_t gb_2_bytes(std::uint64_t v) { return v << 30; }

} // namespace fusioncompute
