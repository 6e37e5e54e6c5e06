#pragma once
// Block devices and files read and written in blocks of a fixed size (File_Options), through a
// buffer of one block.
//
// The reader hands out the next block (fewer bytes at the end of the file) from wherever the
// last seek put it, so a reader seeks once and then streams. The writer gathers writes into its
// block and writes the block out when it is full, before a seek elsewhere, on flush and on close;
// a failed write is never forgotten: flush, sync and close report it. The destructor still writes
// what is pending, but only close says whether that worked, so callers close explicitly.
#include "platform/runtime/file_options.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One block's buffer, aligned to a page so that it also serves O_DIRECT.
template <class C>
class File_Buffer_T {
public:
  File_Buffer_T() = default;
  ~File_Buffer_T();
  File_Buffer_T(const File_Buffer_T&) = delete;
  File_Buffer_T& operator=(const File_Buffer_T&) = delete;

  // Makes it hold n elements (contents lost); false when out of memory.
  bool alloc(std::size_t n);
  C* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  C* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace fixed_block_file {

// Opens path with flags (O_DIRECT added when direct); the descriptor or -1 with errno set.
int open_file(const char* path, int flags, mode_t mode, bool direct, const File_Options& opts,
              bool for_reading);
// pread/pwrite until all n bytes moved, the end of the file (reading) or an error. The count
// moved, or -1 with errno set.
ssize_t read_fully(int fd, void* buf, std::size_t n, off64_t offset);
ssize_t write_fully(int fd, const void* buf, std::size_t n, off64_t offset);
// The size of a block device or a file; -1 with errno set.
off64_t file_size(int fd);
void* aligned_alloc_bytes(std::size_t n);
void aligned_free(void* p);
// Drops written pages of [offset, offset + n) from the page cache (advice only).
void drop_cache(int fd, off64_t offset, off64_t n);

} // namespace fixed_block_file

template <class C>
File_Buffer_T<C>::~File_Buffer_T()
{
  fixed_block_file::aligned_free(data_);
}

template <class C>
bool File_Buffer_T<C>::alloc(std::size_t n)
{
  if (n == size_ && data_ != nullptr)
    return true;
  fixed_block_file::aligned_free(data_);
  data_ = nullptr;
  size_ = 0;
  if (n == 0)
    return true;
  data_ = static_cast<C*>(fixed_block_file::aligned_alloc_bytes(n * sizeof(C)));
  if (data_ == nullptr)
    return false;
  size_ = n;
  return true;
}

template <class C, class Buffer = File_Buffer_T<C>>
class Fixed_Block_File_Reader_T {
public:
  Fixed_Block_File_Reader_T() = default;
  ~Fixed_Block_File_Reader_T() { close(); }
  Fixed_Block_File_Reader_T(const Fixed_Block_File_Reader_T&) = delete;
  Fixed_Block_File_Reader_T& operator=(const Fixed_Block_File_Reader_T&) = delete;

  // flags must open for reading (O_RDONLY or O_RDWR, O_CLOEXEC and the like added freely).
  bool open(const char* path, int flags, const File_Options& opts, mode_t mode, bool direct);
  // The new position, or -1.
  off64_t seek(off64_t offset, int whence);
  // The next block: data points into the reader's buffer, length says how many bytes (fewer
  // at the end of the file, 0 past it). Valid until the next call. false on a read error.
  bool read(void*& data, int& length);
  bool close();

  explicit operator bool() const { return fd_ >= 0; }
  int last_error() const { return error_; }
  off64_t tell() const { return pos_; }
  int handle() const { return fd_; }

private:
  bool fail_(int err)
  {
    error_ = err;
    return false;
  }
  off64_t fail_pos_(int err)
  {
    error_ = err;
    return -1;
  }

  int fd_ = -1;
  int error_ = 0;
  off64_t pos_ = 0;
  std::size_t block_ = 0;
  Buffer buf_;
};

template <class C, class Buffer = File_Buffer_T<C>>
class Fixed_Block_File_Writer_T {
public:
  Fixed_Block_File_Writer_T() = default;
  // Writes what is pending (logging a failure) and closes; call close() to learn the outcome.
  ~Fixed_Block_File_Writer_T();
  Fixed_Block_File_Writer_T(const Fixed_Block_File_Writer_T&) = delete;
  Fixed_Block_File_Writer_T& operator=(const Fixed_Block_File_Writer_T&) = delete;

  // flags must open for writing (O_WRONLY or O_RDWR); a writer asked to open read-only refuses
  // with EINVAL instead of failing at its first flush.
  bool open(const char* path, int flags, bool direct, mode_t mode, const File_Options& opts);
  // Writes out what is pending, then moves; the new position or -1.
  off64_t seek(off64_t offset, int whence);
  // Takes len bytes at the current position; false when a block write failed.
  bool write(const void* buf, std::uint32_t len, int flags);
  // Writes out what is pending.
  bool flush();
  // flush, then fsync.
  bool sync();
  // flush, fsync when the options ask for it on close, close: each checked.
  bool close();

  explicit operator bool() const { return fd_ >= 0; }
  int last_error() const { return error_; }
  off64_t tell() const { return pos_; }
  // The size of the open device or file; -1 when it cannot be told.
  off64_t size() const { return fd_ < 0 ? -1 : fixed_block_file::file_size(fd_); }

private:
  bool fail_(int err)
  {
    error_ = err;
    return false;
  }
  off64_t fail_pos_(int err)
  {
    error_ = err;
    return -1;
  }
  bool account_(std::size_t n);

  int fd_ = -1;
  int error_ = 0;
  off64_t pos_ = 0;        // logical position: where the next byte goes
  off64_t buf_start_ = 0;  // file offset of buf_[0]
  std::size_t fill_ = 0;   // bytes pending in buf_
  std::size_t block_ = 0;
  File_Options opts_{0};
  off64_t since_sync_ = 0;
  off64_t since_discard_ = 0;
  off64_t discard_from_ = 0;
  Buffer buf_;
};

#include "platform/runtime/fixed_block_file.inl"
