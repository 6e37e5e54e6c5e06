#pragma once
// Writes chunk images of a storage pool into an RBD image: every stored range at its own
// offset, then a flush that must succeed. Used by restores, one writer per chunk; each writer
// has its own client and image.
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_options.h"
#include "platform/client_io/io_connection_factory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ceph {

class Ceph_Image_Writer {
public:
  // Connects with the options and opens the image of img_url for writing; operator bool says
  // whether that worked.
  Ceph_Image_Writer(const Options& opts, const std::string& img_url, IO_Connection_Factory& factory);
  ~Ceph_Image_Writer();
  Ceph_Image_Writer(const Ceph_Image_Writer&) = delete;
  Ceph_Image_Writer& operator=(const Ceph_Image_Writer&) = delete;

  explicit operator bool() const { return static_cast<bool>(image_); }

  // Asked before every range; true stops the write, which then fails.
  void cancel_callback(std::function<bool()> cb) { cancel_ = std::move(cb); }
  // Told the bytes of every range written.
  void progress_callback(std::function<void(std::uint64_t)> cb) { progress_ = std::move(cb); }

  // Reads the chunk image at piece_path of the pool (in pieces of at most block_size bytes)
  // and writes it into the RBD image. *size: the chunk image's size in the pool.
  bool write(const std::string& pool_uuid, const std::string& piece_path, std::uint32_t block_size,
             std::uint64_t* size);

  const std::string& error_text() const { return error_; }

private:
  bool fail_(const std::string& text);

  IO_Connection_Factory& factory_;
  std::unique_ptr<Ceph_Client> client_;
  Ceph_Image image_;  // closed before the client goes (declared after it)
  std::function<bool()> cancel_;
  std::function<void(std::uint64_t)> progress_;
  std::string error_;
};

} // namespace ceph
