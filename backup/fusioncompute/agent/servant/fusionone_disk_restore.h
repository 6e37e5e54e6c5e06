#pragma once
// The restore of a disk on FusionOne storage, an RBD image in a Ceph cluster. Every chunk is
// written into the image by its own Ceph image writer (its own client and image handle), which
// reads the chunk image from the pool, checks every range write and flushes the image before it
// answers; chunks of one set run in parallel. The ranges of one set's pieces are checked to be
// disjoint before any is written: parallel writers over one range would leave either's bytes.
//
//   prepare: the registered storage row (user and configuration file checked), the image URL
//   -> [original restore] clear unheld ranges (write-zeroes) -> sets oldest first, empty ones
//   skipped -> each chunk: writer, write, flush
#include "backup/fusioncompute/agent/servant/disk_restore.h"
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_options.h"

#include <memory>
#include <string>

namespace fusioncompute {

class FusionOne_Disk_Restore : public Disk_Restore {
public:
  FusionOne_Disk_Restore(VM_Restore& vm_restore, const FusionCompute_Backup_Set::Volume& vol)
    : Disk_Restore(vm_restore, vol)
  {
  }
  ~FusionOne_Disk_Restore() override;

  bool prepare() override;
  bool restore_i() override;
  bool discard(const Blocks& ranges) override;
  // One piece into the image; the chunk's outcome and stored size are set.
  bool restore_chunk(const Chunk_Restore_var& chunk);

  const std::string& image_url() const { return img_url_; }

private:
  // The pieces of one set hold disjoint ranges; false (logged) when two overlap or a range
  // table cannot be read.
  bool pieces_disjoint(std::size_t order, const Chunks& list);
  // Connects a client of the disk's storage row and opens the image for writing.
  bool open_image_(ceph::Ceph_Client& client, ceph::Ceph_Image& img) const;

  std::string img_url_;
  ceph::Options opts_;
};

} // namespace fusioncompute
