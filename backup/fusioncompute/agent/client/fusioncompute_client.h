#pragma once
// A client of one remote disk file on a CNA host: connect to the host's disk transfer service,
// open the file, read or write ranges of it, close it. One client serves one disk and is
// driven by one thread at a time.
#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/common/volume.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fusioncompute {

class FusionCompute_Client {
public:
  virtual ~FusionCompute_Client();

  // Closes the disk if one is open, then the connection, which goes even when the disk's close
  // fails; false when either failed.
  virtual bool close() = 0;
  virtual bool connect_cna(const std::string& host, uint16_t port, bool ssl,
                           const std::string& token, const std::string& cert) = 0;
  virtual bool disconnect_cna() = 0;
  virtual bool verify_lun_attached(const Volume::LUN_WWNs& luns) const = 0;
  virtual bool open_disk(const Volume::LUN_WWNs& luns, const std::string& target_vhd_file,
                         FusionCompute_Open_Mode mode) = 0;
  virtual bool close_disk() = 0;
  // Bytes placed into buf, 0 when nothing was asked, -1 on failure.
  virtual ssize_t read_disk(void* buf, uint64_t offset, uint64_t length) = 0;
  // length on success, 0 when nothing was asked, -1 on failure.
  virtual ssize_t write_disk(const void* buf, uint64_t offset, uint64_t length) = 0;
};

} // namespace fusioncompute
