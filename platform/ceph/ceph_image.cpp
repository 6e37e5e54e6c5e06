/*
 * Wraps one opened librbd image and its rados I/O context, calling every Ceph function through
 * rbd() and rados(), which must already be opened. Operations on a closed image fail at once
 * without touching librbd. Operations that return bool leave their failure text in error_ through
 * fail_; read, write and write_zeroes return librbd's negative errno instead.
 */
#include "platform/ceph/ceph_image.h"

#include "platform/ceph/ceph_libs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ceph {

Ceph_Image::Ceph_Image() = default;

Ceph_Image::~Ceph_Image()
{
  close();
}

// The image is closed before the I/O context it was opened in is destroyed; nulling both makes a
// second close, such as the destructor's, do nothing.
void Ceph_Image::close()
{
  if (image_ != nullptr)
    rbd().close(image_);
  image_ = nullptr;
  if (io_ != nullptr)
    rados().ioctx_destroy(io_);
  io_ = nullptr;
  name_.clear();
}

// Always returns false, so callers can write return fail_(...). A negative rc adds its errno text
// (rc -5 appends strerror(5)), while 0 adds nothing.
bool Ceph_Image::fail_(const std::string& what, int rc)
{
  error_ = what + " of RBD image " + name_;
  if (rc < 0)
    error_ += std::string(": ") + std::strerror(-rc);
  return false;
}

// Returns 0 for an empty image and also when the image is closed or its size cannot be read.
std::uint64_t Ceph_Image::size() const
{
  std::uint64_t s = 0;
  if (image_ == nullptr || rbd().get_size(image_, &s) < 0)
    return 0;
  return s;
}

namespace {

struct Listing {
  std::vector<Block> extents;
  const std::function<bool()>* cancel;
  bool cancelled = false;
};

// Every extent counts: one that no longer exists since the base was discarded, which is a
// change too (it now reads as zeros).
int collect(uint64_t offset, size_t length, int, void* arg)
{
  Listing* l = static_cast<Listing*>(arg);
  // An empty std::function is never called. A negative return makes diff_iterate2 stop and return
  // that value.
  if (*l->cancel && (*l->cancel)()) {
    l->cancelled = true;
    return -ECANCELED;
  }
  if (length > 0)
    l->extents.emplace_back(offset, length);
  return 0;
}

} // namespace

bool Ceph_Image::get_changed_blocks(const std::string& base, std::vector<Block>& blocks, int power,
                                    Block range, bool valid_data, std::function<bool()> cancel)
{
  error_.clear();
  if (image_ == nullptr)
    return fail_("Not open", 0);
  // Caps the granule at 2^30 bytes, which keeps the shift below in range.
  if (power < 0 || power > 30)
    return fail_("Bad granularity 2^" + std::to_string(power), 0);
  const std::uint64_t size = this->size();
  // An offset at or past the end succeeds and appends nothing.
  if (range.offset >= size)
    return true;
  // With a 10 MiB image, range {8 MiB, 0} and range {8 MiB, 4 MiB} both give an end of 10 MiB.
  const std::uint64_t end =
      range.length == 0 ? size : std::min<std::uint64_t>(size, range.offset + range.length);
  Listing l;
  l.cancel = &cancel;
  if (!valid_data) {
    l.extents.emplace_back(range.offset, end - range.offset);
  } else {
    // An empty base passes null, so librbd reports every allocated extent. The 1 includes the
    // parent image and the 0 leaves whole-object mode off.
    const int rc = rbd().diff_iterate2(image_, base.empty() ? nullptr : base.c_str(), range.offset,
                                     end - range.offset, 1, 0, collect, &l);
    // Checked before rc, which is then -ECANCELED, so that cancelling gets its own message.
    if (l.cancelled)
      return fail_("Listing the changed blocks was stopped", 0);
    if (rc < 0)
      return fail_("Failed to list the changed blocks since '" + base + "'", rc);
  }
  // The merging below relies on offset order.
  std::sort(l.extents.begin(), l.extents.end(),
            [](const Block& a, const Block& b) { return a.offset < b.offset; });
  const std::uint64_t g = std::uint64_t(1) << power;
  std::vector<Block> out;
  for (const Block& e : l.extents) {
    // With power 16 (g 65536), extent {70000, 100} widens to [65536, 131072), with the end clipped
    // to the image size. A next extent starting at or before the last end, such as {131072, 10},
    // extends that block instead of starting a new one.
    const std::uint64_t from = e.offset / g * g;
    const std::uint64_t to = std::min<std::uint64_t>(size, (e.end() + g - 1) / g * g);
    if (!out.empty() && from <= out.back().end())
      out.back().length = std::max<std::uint64_t>(out.back().end(), to) - out.back().offset;
    else
      out.emplace_back(from, to - from);
  }
  // Appended after what blocks already holds, without merging into it.
  blocks.insert(blocks.end(), out.begin(), out.end());
  return true;
}

ssize_t Ceph_Image::read(unsigned long long offset, unsigned int length, char* buffer, int flags)
{
  if (image_ == nullptr)
    return -EBADF;
  return rbd().read2(image_, offset, length, buffer, flags);
}

ssize_t Ceph_Image::write(unsigned long long offset, std::size_t length, const char* buffer,
                          int flags)
{
  if (image_ == nullptr)
    return -EBADF;
  std::size_t done = 0;
  // Loops over short writes. A write of 0 bytes ends with -EIO rather than looping forever.
  while (done < length) {
    const ssize_t n = rbd().write2(image_, offset + done, length - done, buffer + done, flags);
    if (n < 0)
      return n;
    if (n == 0)
      return -EIO;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int Ceph_Image::write_zeroes(unsigned long long offset, std::size_t length)
{
  if (image_ == nullptr)
    return -EBADF;
  // In pieces: librbd answers a count of bytes that must fit its signed result.
  const std::size_t piece = 1u << 30;
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(piece, length - done);
    const ssize_t r = rbd().write_zeroes(image_, offset + done, n, 0, 0);
    if (r < 0)
      return static_cast<int>(r);
    done += n;
  }
  return 0;
}

bool Ceph_Image::flush()
{
  if (image_ == nullptr)
    return fail_("Not open", 0);
  const int rc = rbd().flush(image_);
  return rc < 0 ? fail_("Failed to flush", rc) : true;
}

bool Ceph_Image::create_snapshot(const std::string& name)
{
  if (image_ == nullptr)
    return fail_("Not open", 0);
  const int rc = rbd().snap_create(image_, name.c_str());
  return rc < 0 ? fail_("Failed to snapshot as " + name, rc) : true;
}

bool Ceph_Image::remove_snapshot(const std::string& name)
{
  if (image_ == nullptr)
    return fail_("Not open", 0);
  const int rc = rbd().snap_remove(image_, name.c_str());
  return rc < 0 ? fail_("Failed to remove snapshot " + name, rc) : true;
}

} // namespace ceph
