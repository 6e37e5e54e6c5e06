#pragma once
// Writers of chunk images (layout in chunk_format.h) through an open Client_IO.
//
//   Image_Block_Writer w(io);          io: connected and open for writing
//   w.init(512, block_size, 1, 0);
//   w.write_superblock(set_uuid, set_uuid, 0, nullptr, 0);
//   w.add_blocks(blocks);              the disk extents to store, in the order to store them
//   w.write_blocks(progress, read);    reads the extents' bytes and writes them as frames
//   io->close();                       publishes the image
//
// write_blocks seals the image only when every byte was read and written, so a failed or
// stopped write leaves nothing under the image's name.
#include "platform/client_io/block.h"
#include "platform/client_io/client_io.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qorv {

class Image_Writer {
public:
  explicit Image_Writer(Client_IO* io);
  virtual ~Image_Writer();
  Image_Writer(const Image_Writer&) = delete;
  Image_Writer& operator=(const Image_Writer&) = delete;

  // sector_size: a power of two from 512 to 65536; block_size: the disk's changed-block unit
  // (more than 0); version: the layout version to write (1); flags: 0.
  bool init(unsigned sector_size, std::size_t block_size, unsigned version, unsigned flags);
  // Writes the header: the backup set's uuid, a second uuid (the parent set, or the set's own),
  // a number and data_len bytes of data kept with it. After init, once.
  bool write_superblock(const unsigned char set_uuid[16], const unsigned char parent_uuid[16],
                        std::uint64_t user_value, const void* data, std::size_t data_len);

protected:
  // Sets the io's error text and answers false.
  bool fail_(const std::string& text);

  Client_IO* io_;
  unsigned sector_size_ = 0;
  std::size_t block_size_ = 0;
  bool inited_ = false;
  bool superblock_written_ = false;
  std::size_t superblock_data_len_ = 0;
  std::uint8_t codec_ = 0;
  int level_ = 0;
};

} // namespace qorv

class Image_Block_Writer : public qorv::Image_Writer {
public:
  // Told each count of raw bytes written; false stops the write (it then fails).
  using Progress_Callback = std::function<bool(std::uint64_t)>;
  // Asked for length bytes of the disk at offset: points out at them and answers how many
  // there are (1 to length); 0 or less fails the write.
  using Read_Callback = std::function<ssize_t(void*& out, std::uint32_t length, std::int64_t offset)>;

  explicit Image_Block_Writer(Client_IO* io);
  ~Image_Block_Writer() override;

  void add_block(unsigned long long offset, unsigned long long length);
  void add_blocks(const std::vector<Block>& blocks);
  const Blocks& blocks() const { return blocks_; }

  // Threads that compress frames while the next ones are read (0: none); before write_blocks.
  void compress_helpers(unsigned n) { compress_helpers_ = n; }

  bool write_blocks(const Progress_Callback& progress, const Read_Callback& read);

private:
  struct Frame_Sink;

  Blocks blocks_;
  bool written_ = false;
  unsigned compress_helpers_;
};
