/*
 * Serves one byte string as a Client_IO: reads copy out of it at any offset, and writes append to
 * its end. Open, close, remove, connect and seal always succeed and leave the bytes alone. Open
 * keeps the path and connect keeps the options, so path() and options() return what was given
 * last.
 */
#pragma once
// A Client_IO over bytes in memory, open for reading: what the chunk image reader is given in
// the fuzz targets and the seed writer (writes append to the same bytes).
#include "platform/client_io/client_io.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace fuzz {

class Memory_Client_IO : public Client_IO {
public:
  explicit Memory_Client_IO(std::string bytes = std::string()) : bytes_(std::move(bytes)) {}

  bool open(const std::string& path, int, std::uint64_t, std::uint64_t) override
  {
    path_ = path;
    return true;
  }
  bool close() override { return true; }
  std::uint64_t stored_size() const override { return bytes_.size(); }
  bool remove(const std::string&) override { return true; }
  const char* error_text() const override { return error_.c_str(); }
  bool connect(const std::string&, const Options& opts) override
  {
    opts_ = opts;
    return true;
  }
  // Pieces are appended in iovec order whatever mode was passed to open, so a later read sees
  // every byte written.
  bool write(const struct iovec* iov, int count) override
  {
    for (int i = 0; i < count; ++i)
      bytes_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  void seal() override {}
  // Reads at or past the end return 0, and a read near the end is short. For example, with 10
  // bytes, offset 8 and len 4, it copies and returns 2.
  ssize_t read_at(void* buf, std::size_t len, std::uint64_t offset) override
  {
    if (offset >= bytes_.size())
      return 0;
    const std::size_t n = std::min<std::uint64_t>(len, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  const std::string& path() const override { return path_; }
  const Options& options() const override { return opts_; }
  void set_error_text(const std::string& text) override { error_ = text; }

  // The whole content, which the seed writer saves after the mode byte.
  const std::string& bytes() const { return bytes_; }

private:
  std::string bytes_;
  std::string path_ = "fuzz.img";
  std::string error_;
  Options opts_;
};

} // namespace fuzz
