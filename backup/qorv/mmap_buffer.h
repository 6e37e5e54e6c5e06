#pragma once
// A byte buffer in an anonymous private mapping: whole pages outside the heap, given back to
// the system on free(). alloc() resizes it keeping the contents that fit; fresh bytes are zero.
// Movable, not copyable (a copy would unmap the same pages twice).
#include <cstddef>

class mmap_buffer {
public:
  // size 0, or a failed mapping, leaves the buffer empty (null, 0).
  explicit mmap_buffer(std::size_t size = 0);
  ~mmap_buffer();
  mmap_buffer(const mmap_buffer&) = delete;
  mmap_buffer& operator=(const mmap_buffer&) = delete;
  mmap_buffer(mmap_buffer&& o) noexcept;
  mmap_buffer& operator=(mmap_buffer&& o) noexcept;

  // Maps `size` bytes, copies min(old, new) bytes over and unmaps the old region. false keeps
  // the old region when the mapping fails; alloc(0) frees and returns true.
  bool alloc(std::size_t size);
  void free();

  char* buff() const { return p_; }
  std::size_t size() const { return size_; }

private:
  char* p_ = nullptr;
  std::size_t size_ = 0;
};
