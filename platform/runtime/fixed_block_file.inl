// Template bodies of fixed_block_file.h.
#include <ace/Log_Msg.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

template <class C, class Buffer>
bool Fixed_Block_File_Reader_T<C, Buffer>::open(const char* path, int flags,
                                                const File_Options& opts, mode_t mode, bool direct)
{
  close();
  error_ = 0;
  if (opts.block_size == 0 || opts.block_size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail_(EINVAL);
  if ((flags & O_ACCMODE) == O_WRONLY)
    return fail_(EINVAL);
  if (!buf_.alloc(opts.block_size / sizeof(C)))
    return fail_(ENOMEM);
  block_ = buf_.size() * sizeof(C);
  fd_ = fixed_block_file::open_file(path, flags, mode, direct, opts, true);
  if (fd_ < 0)
    return fail_(errno);
  pos_ = 0;
  return true;
}

template <class C, class Buffer>
off64_t Fixed_Block_File_Reader_T<C, Buffer>::seek(off64_t offset, int whence)
{
  if (fd_ < 0)
    return fail_pos_(EBADF);
  off64_t to = -1;
  switch (whence) {
  case SEEK_SET: to = offset; break;
  case SEEK_CUR: to = pos_ + offset; break;
  case SEEK_END: {
    const off64_t end = fixed_block_file::file_size(fd_);
    if (end < 0)
      return fail_pos_(errno);
    to = end + offset;
    break;
  }
  default: return fail_pos_(EINVAL);
  }
  if (to < 0)
    return fail_pos_(EINVAL);
  pos_ = to;
  return pos_;
}

template <class C, class Buffer>
bool Fixed_Block_File_Reader_T<C, Buffer>::read(void*& data, int& length)
{
  if (fd_ < 0)
    return fail_(EBADF);
  const ssize_t n = fixed_block_file::read_fully(fd_, buf_.data(), block_, pos_);
  if (n < 0)
    return fail_(errno);
  data = buf_.data();
  length = static_cast<int>(n);
  pos_ += n;
  return true;
}

template <class C, class Buffer>
bool Fixed_Block_File_Reader_T<C, Buffer>::close()
{
  if (fd_ < 0)
    return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    return fail_(errno);
  return true;
}

template <class C, class Buffer>
Fixed_Block_File_Writer_T<C, Buffer>::~Fixed_Block_File_Writer_T()
{
  if (fd_ >= 0 && !close())
    ACE_ERROR((LM_ERROR, "Failed to write out and close a block file: %s.\n", std::strerror(error_)));
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::open(const char* path, int flags, bool direct,
                                                mode_t mode, const File_Options& opts)
{
  if (fd_ >= 0 && !close())
    return false;
  error_ = 0;
  if (opts.block_size == 0)
    return fail_(EINVAL);
  const int acc = flags & O_ACCMODE;
  if (acc != O_WRONLY && acc != O_RDWR)
    return fail_(EINVAL);
  if (!buf_.alloc(opts.block_size / sizeof(C)) || buf_.size() == 0)
    return fail_(ENOMEM);
  block_ = buf_.size() * sizeof(C);
  fd_ = fixed_block_file::open_file(path, flags, mode, direct, opts, false);
  if (fd_ < 0)
    return fail_(errno);
  opts_ = opts;
  pos_ = buf_start_ = 0;
  fill_ = 0;
  since_sync_ = since_discard_ = discard_from_ = 0;
  return true;
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::account_(std::size_t n)
{
  since_sync_ += static_cast<off64_t>(n);
  since_discard_ += static_cast<off64_t>(n);
  if (opts_.sync > 0 && since_sync_ >= opts_.sync) {
    if (::fdatasync(fd_) != 0)
      return fail_(errno);
    since_sync_ = 0;
  }
  if (opts_.discard_cache > 0 && since_discard_ >= opts_.discard_cache) {
    // Pages still being written back are not dropped; advice only.
    fixed_block_file::drop_cache(fd_, 0, 0);
    since_discard_ = 0;
  }
  return true;
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::flush()
{
  if (fd_ < 0)
    return fail_(EBADF);
  if (error_ != 0)
    return false;  // an earlier block was lost: nothing written later can make up for it
  if (fill_ == 0)
    return true;
  const ssize_t n = fixed_block_file::write_fully(fd_, buf_.data(), fill_, buf_start_);
  if (n < 0)
    return fail_(errno);
  const std::size_t done = fill_;
  buf_start_ += static_cast<off64_t>(fill_);
  fill_ = 0;
  return account_(done);
}

template <class C, class Buffer>
off64_t Fixed_Block_File_Writer_T<C, Buffer>::seek(off64_t offset, int whence)
{
  if (!flush())
    return -1;
  off64_t to = -1;
  switch (whence) {
  case SEEK_SET: to = offset; break;
  case SEEK_CUR: to = pos_ + offset; break;
  case SEEK_END: {
    const off64_t end = fixed_block_file::file_size(fd_);
    if (end < 0)
      return fail_pos_(errno);
    to = end + offset;
    break;
  }
  default: return fail_pos_(EINVAL);
  }
  if (to < 0)
    return fail_pos_(EINVAL);
  pos_ = buf_start_ = to;
  return pos_;
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::write(const void* buf, std::uint32_t len, int)
{
  if (fd_ < 0)
    return fail_(EBADF);
  if (error_ != 0)
    return false;
  const char* p = static_cast<const char*>(buf);
  std::size_t left = len;
  while (left > 0) {
    if (fill_ == 0 && left >= block_) {
      // Whole blocks go straight out, without a copy.
      const std::size_t n = left / block_ * block_;
      if (fixed_block_file::write_fully(fd_, p, n, buf_start_) < 0)
        return fail_(errno);
      buf_start_ += static_cast<off64_t>(n);
      pos_ += static_cast<off64_t>(n);
      p += n;
      left -= n;
      if (!account_(n))
        return false;
      continue;
    }
    const std::size_t n = std::min(left, block_ - fill_);
    std::memcpy(reinterpret_cast<char*>(buf_.data()) + fill_, p, n);
    fill_ += n;
    pos_ += static_cast<off64_t>(n);
    p += n;
    left -= n;
    if (fill_ == block_ && !flush())
      return false;
  }
  return true;
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::sync()
{
  if (!flush())
    return false;
  if (::fsync(fd_) != 0)
    return fail_(errno);
  since_sync_ = 0;
  return true;
}

template <class C, class Buffer>
bool Fixed_Block_File_Writer_T<C, Buffer>::close()
{
  if (fd_ < 0)
    return error_ == 0;
  bool ok = flush();
  if (ok && opts_.sync_close != 0 && ::fsync(fd_) != 0)
    ok = fail_(errno);
  const int fd = fd_;
  fd_ = -1;
  fill_ = 0;
  if (::close(fd) != 0 && ok)
    ok = fail_(errno);
  return ok;
}
