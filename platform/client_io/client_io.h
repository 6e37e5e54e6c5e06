#pragma once
// A connection to a storage pool through which one image at a time is written or read.
// The first six operations are the ones callers use to manage images; the stream operations
// after them are what the image writer and reader drive.
#include "platform/client_io/client_io_base.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

class Client_IO : public Client_IO_Base {
public:
  enum Open_Mode { OPEN_READ = 1, OPEN_WRITE = 2 };

  ~Client_IO() override;

  // Opens the image at path (relative to the pool) in mode OPEN_READ or OPEN_WRITE. An image
  // opened for writing appears under its name only when a sealed image is closed.
  virtual bool open(const std::string& path, int mode, std::uint64_t size_hint,
                    std::uint64_t flags) = 0;
  // Ends the open image. For an image being written: true only when it was sealed and is now
  // stored durably under its name; an unsealed image is discarded (and false returned).
  // Closing with nothing open is true.
  virtual bool close() = 0;
  // Bytes the image takes in the pool: after a good close of a written image, or while one is
  // open for reading.
  virtual std::uint64_t stored_size() const = 0;
  // Removes the image at path; true when it is gone (also when it never existed).
  virtual bool remove(const std::string& path) = 0;
  // The text of the last failure (empty when none); never null.
  virtual const char* error_text() const = 0;
  // Connects to the pool at url with these options; before open.
  virtual bool connect(const std::string& url, const Options& opts) = 0;

  // Appends bytes to the image being written.
  virtual bool write(const struct iovec* iov, int count) = 0;
  // Marks the image being written complete, so that close publishes it.
  virtual void seal() = 0;
  // Reads up to len bytes at offset of the image being read; the count read, 0 at its end,
  // -1 on failure.
  virtual ssize_t read_at(void* buf, std::size_t len, std::uint64_t offset) = 0;

  // The path given to open, for messages.
  virtual const std::string& path() const = 0;
  // The options given to connect.
  virtual const Options& options() const = 0;
  // Records the text of a failure found above the stream (a damaged image, a failed read of
  // the source), so that error_text() reports it.
  virtual void set_error_text(const std::string& text) = 0;
};
