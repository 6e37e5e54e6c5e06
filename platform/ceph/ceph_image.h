#pragma once
// One RBD image, opened by Ceph_Client::open_image, at its head or at a named snapshot.
// Reads may come from many threads at once; the image must be closed (or destroyed) before
// the client that opened it.
#include "platform/client_io/block.h"

#include <rados/librados.h>
#include <rbd/librbd.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ceph {

class Ceph_Image {
public:
  Ceph_Image();
  ~Ceph_Image();
  Ceph_Image(const Ceph_Image&) = delete;
  Ceph_Image& operator=(const Ceph_Image&) = delete;

  explicit operator bool() const { return image_ != nullptr; }

  // The extents to back up, in bytes, at the granularity 2^power: with valid_data, those that
  // changed since the snapshot `base` (empty: those that hold data), else the whole range. The
  // range is the part of the image to look at (length 0: up to its end). Extents are widened
  // to whole granules, merged and kept inside the image. cancel is asked as the listing goes;
  // true stops it and fails it.
  bool get_changed_blocks(const std::string& base, std::vector<Block>& blocks, int power,
                          Block range, bool valid_data, std::function<bool()> cancel);

  // Bytes read into buffer (fewer at the image's end), or a negative errno.
  ssize_t read(unsigned long long offset, unsigned int length, char* buffer, int flags);
  // Bytes written, or a negative errno; all of them or a failure.
  ssize_t write(unsigned long long offset, std::size_t length, const char* buffer, int flags);
  // Makes the range read as zeros (written as zeros where the image cannot drop it); 0 or a
  // negative errno.
  int write_zeroes(unsigned long long offset, std::size_t length);
  // Makes every write durable.
  bool flush();
  std::uint64_t size() const;

  bool create_snapshot(const std::string& name);
  bool remove_snapshot(const std::string& name);

  void close();
  const std::string& name() const { return name_; }
  const std::string& error_text() const { return error_; }

private:
  friend class Ceph_Client;
  bool fail_(const std::string& what, int rc);

  rados_ioctx_t io_ = nullptr;
  rbd_image_t image_ = nullptr;
  std::string name_;  // pool/[namespace/]image[@snapshot]
  std::string error_;
};

} // namespace ceph
