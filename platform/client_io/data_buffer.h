#pragma once
// A large scratch buffer for a data path: anonymous memory aligned to 2 MiB and advised for
// transparent huge pages, so that its first touch costs a fault per 2 MiB rather than per 4 KiB
// page (on a virtual machine a 4 KiB fault can cost tens of microseconds, a 32 MiB buffer
// hundreds of milliseconds). Its contents are not kept when it grows.
#include <cstddef>

namespace client_io {

class Data_Buffer {
public:
  Data_Buffer() = default;
  ~Data_Buffer();
  Data_Buffer(const Data_Buffer&) = delete;
  Data_Buffer& operator=(const Data_Buffer&) = delete;
  Data_Buffer(Data_Buffer&& o) noexcept;
  Data_Buffer& operator=(Data_Buffer&& o) noexcept;

  // At least n bytes (earlier contents lost when it had fewer); false when memory is short.
  bool ensure(std::size_t n);
  char* data() const { return p_; }
  std::size_t size() const { return size_; }

private:
  void release_();

  char* p_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace client_io
