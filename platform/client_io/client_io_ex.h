#pragma once
// Client IO over a storage pool that is a folder of this host. An image being written goes to
// an unnamed file in its folder (O_TMPFILE), or where the file system has none to a hidden
// temporary file next to its final name; close() of a sealed image syncs it, renames it into
// place and syncs the folder, so the final name only ever holds complete images. The
// bytes written to the pool keep to the options' destination rate limits and the bytes read to
// its source rate limits, shared with every connection of the same job (Options::rate_budget).
// A discarded or removed image takes the folders it leaves empty with it.
#include "platform/client_io/client_io.h"
#include "platform/client_io/data_buffer.h"
#include "platform/client_io/rate_limiter.h"
#include "platform/client_io/unique_fd.h"

#include <functional>
#include <string>
#include <vector>

class Client_IO_Ex : public Client_IO {
public:
  Client_IO_Ex();
  ~Client_IO_Ex() override;
  Client_IO_Ex(const Client_IO_Ex&) = delete;
  Client_IO_Ex& operator=(const Client_IO_Ex&) = delete;

  bool open(const std::string& path, int mode, std::uint64_t size_hint,
            std::uint64_t flags) override;
  bool close() override;
  std::uint64_t stored_size() const override { return stored_size_; }
  bool remove(const std::string& path) override;
  const char* error_text() const override { return error_.c_str(); }
  bool connect(const std::string& url, const Options& opts) override;

  bool write(const struct iovec* iov, int count) override;
  void seal() override { sealed_ = true; }
  ssize_t read_at(void* buf, std::size_t len, std::uint64_t offset) override;

  const std::string& path() const override { return path_; }
  const Options& options() const override { return opts_; }
  void set_error_text(const std::string& text) override { error_ = text; }

  // The errno of the last failure that had one (ENOENT: open found no image), else 0; open
  // starts it afresh.
  int error_code() const { return error_code_; }

  // The pool folder connected to.
  const std::string& folder() const { return folder_; }

  // The temporary files that writers of the image at `path` left beside it (a writer killed
  // before it published): regular files named `.<name>.XXXXXX` (a file system without
  // O_TMPFILE) or `.<name>.<pid>-<n>` (named for the rename that publishes it), as paths
  // relative to the pool. True with none when the folder is gone; false (error_code) when the
  // folder cannot be read.
  bool temporary_files(const std::string& path, std::vector<std::string>& names);
  // Removes the folder at `path` (relative to the pool) when it is empty; never what it holds.
  // True when it is gone now or holds something; false (error_code) when it could not be removed.
  bool remove_empty_folder(const std::string& path);

  // The job's cancel test: a write or read waiting for the rate limit asks it at least once a
  // second and fails when it answers true. Set it before writing or reading; may be empty.
  void set_cancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

private:
  bool fail_(const char* what, const std::string& name, int err);
  bool make_parents_(const std::string& full);
  bool flush_();
  bool write_all_(const struct iovec* iov, int count);
  bool write_iov_(std::vector<struct iovec>& v);
  // Waits for the limiter; false with the error text set when the wait failed.
  bool pace_(Rate_Limiter& limiter, std::uint64_t bytes);
  bool publish_();
  bool name_unnamed_();
  void discard_();
  // Removes the folders of `full` that are left empty, so that no discarded or removed image
  // leaves an empty folder in the pool.
  void prune_empty_folders_(const std::string& full);

  Options opts_;
  Rate_Limiter dest_limiter_{{}};  // pool writes, set by connect
  Rate_Limiter src_limiter_{{}};   // pool reads, set by connect
  std::function<bool()> cancelled_;
  std::string folder_;       // empty until connected
  std::string path_;         // the open image, relative to the folder
  std::string final_;        // its full path
  std::string temp_;         // write mode: the temporary file (empty while it is unnamed)
  client_io::Unique_Fd fd_;
  int mode_ = 0;             // 0 when nothing is open
  bool sealed_ = false;
  bool failed_ = false;      // a write failed: the image cannot be sealed any more
  client_io::Data_Buffer buf_;  // write mode: bytes not yet handed to the kernel
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // bytes handed to the kernel
  std::uint64_t flushed_ = 0;  // of which writeback was started
  std::uint64_t stored_size_ = 0;
  std::string error_;
  int error_code_ = 0;
};
