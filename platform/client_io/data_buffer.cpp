#include "platform/client_io/data_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace client_io {

namespace {

constexpr std::size_t huge = 2u << 20;

std::size_t round_up(std::size_t n, std::size_t to)
{
  return (n + to - 1) / to * to;
}

} // namespace

Data_Buffer::~Data_Buffer()
{
  release_();
}

Data_Buffer::Data_Buffer(Data_Buffer&& o) noexcept : p_(o.p_), size_(o.size_)
{
  o.p_ = nullptr;
  o.size_ = 0;
}

Data_Buffer& Data_Buffer::operator=(Data_Buffer&& o) noexcept
{
  if (this != &o) {
    release_();
    p_ = o.p_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void Data_Buffer::release_()
{
  if (p_ != nullptr)
    ::munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

bool Data_Buffer::ensure(std::size_t n)
{
  if (n <= size_)
    return true;
  release_();
  const std::size_t size = round_up(n, huge);
  // Mapped with room to cut the start down to a 2 MiB boundary; head and tail are given back.
  const std::size_t mapped = size + huge;
  void* const m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    return false;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t start = round_up(at, huge);
  if (start > at)
    ::munmap(m, start - at);
  const std::size_t tail = mapped - (start - at) - size;
  if (tail > 0)
    ::munmap(reinterpret_cast<void*>(start + size), tail);
  p_ = reinterpret_cast<char*>(start);
  size_ = size;
  // Only advice: without huge pages the buffer works the same, slower to touch first.
  (void)::madvise(p_, size_, MADV_HUGEPAGE);
  return true;
}

} // namespace client_io
