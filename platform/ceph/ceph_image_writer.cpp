/*
 * Restores one chunk image into an RBD image. The constructor connects and opens the image; write
 * then streams the chunk's stored ranges from a pool connection into it at their own offsets and
 * flushes. Every failure is logged and kept in error_.
 */
#include "platform/ceph/ceph_image_writer.h"

#include "platform/client_io/image_block_reader.h"

#include <ace/Log_Msg.h>

#include <cstring>

namespace ceph {

Ceph_Image_Writer::Ceph_Image_Writer(const Options& opts, const std::string& img_url,
                                     IO_Connection_Factory& factory)
    : factory_(factory), client_(std::make_unique<Ceph_Client>(opts.client_id, true))
{
  // The chain stops at the first failure and keeps the client's text. The image then stays closed,
  // so operator bool is false.
  if (!client_->set_configs(opts.ceph_configs, true) ||
      !client_->set_configs(opts.ceph_config_file_path) || !client_->connect() ||
      !client_->open_image(img_url, image_, false))
    fail_(client_->error_text());
}

Ceph_Image_Writer::~Ceph_Image_Writer()
{
  image_.close();
}

bool Ceph_Image_Writer::fail_(const std::string& text)
{
  error_ = text;
  ACE_ERROR((LM_ERROR, "Ceph image writer: %s\n", text.c_str()));
  return false;
}

bool Ceph_Image_Writer::write(const std::string& pool_uuid, const std::string& piece_path,
                              std::uint32_t block_size, std::uint64_t* size)
{
  if (!image_)
    return fail_("the RBD image is not open");
  std::unique_ptr<Client_IO_Ex> io = factory_(pool_uuid);
  if (!io)
    return fail_("no connection to storage pool " + pool_uuid);
  if (!io->open(piece_path, Client_IO::OPEN_READ, 0, 0))
    return fail_(io->error_text());
  const std::uint64_t stored = io->stored_size();
  std::string write_error;
  // The callback returns false to stop the read. write_error tells a failed image write apart from
  // a failed read of the chunk.
  const bool read_ok = Image_Block_Reader::read_blocks_align(
      *io,
      [&](const char* buf, std::uint64_t len, std::int64_t off) {
        if (cancel_ && cancel_())
          return false;
        const ssize_t n = image_.write(static_cast<unsigned long long>(off), len, buf, 0);
        if (n < 0) {
          write_error = "failed to write [" + std::to_string(off) + ", +" + std::to_string(len) +
                        ") of " + image_.name() + ": " + std::strerror(static_cast<int>(-n));
          return false;
        }
        if (progress_)
          progress_(len);
        return true;
      },
      block_size);
  if (!read_ok)
    return fail_(!write_error.empty() ? write_error : std::string(io->error_text()));
  // Success needs the flush. stored was taken while the chunk image was still open for reading,
  // which is when stored_size is defined.
  if (!image_.flush())
    return fail_(image_.error_text());
  io->close();
  if (size != nullptr)
    *size = stored;
  return true;
}

} // namespace ceph
