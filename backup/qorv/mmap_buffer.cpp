#include "backup/qorv/mmap_buffer.h"

#include <ace/OS_NS_string.h>
#include <ace/OS_NS_sys_mman.h>

#include <sys/mman.h>

#include <algorithm>

namespace {

char* map_anonymous(std::size_t size)
{
  void* const p = ACE_OS::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               ACE_INVALID_HANDLE, 0);
  if (p == MAP_FAILED)
    return nullptr;
  // Read buffers are megabytes: huge pages make their first touch a fault per 2 MiB instead of
  // one per 4 KiB page. Only advice; the buffer works the same without.
  if (size >= (2u << 20))
    (void)::madvise(p, size, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

} // namespace

mmap_buffer::mmap_buffer(std::size_t size)
{
  if (size == 0)
    return;
  p_ = map_anonymous(size);
  size_ = p_ != nullptr ? size : 0;
}

mmap_buffer::~mmap_buffer()
{
  free();
}

mmap_buffer::mmap_buffer(mmap_buffer&& o) noexcept : p_(o.p_), size_(o.size_)
{
  o.p_ = nullptr;
  o.size_ = 0;
}

mmap_buffer& mmap_buffer::operator=(mmap_buffer&& o) noexcept
{
  if (this != &o) {
    free();
    p_ = o.p_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

bool mmap_buffer::alloc(std::size_t size)
{
  if (size == 0) {
    free();
    return true;
  }
  char* const p = map_anonymous(size);
  if (p == nullptr)
    return false;
  if (p_ != nullptr) {
    ACE_OS::memcpy(p, p_, std::min(size_, size));
    ACE_OS::munmap(p_, size_);
  }
  p_ = p;
  size_ = size;
  return true;
}

void mmap_buffer::free()
{
  if (p_ != nullptr)
    ACE_OS::munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}
