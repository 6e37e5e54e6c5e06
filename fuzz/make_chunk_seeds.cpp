// Writes the seed images of the chunk image target (fuzz/corpus/chunk_image): real images from
// the image writer, stored and zstd-compressed, each behind the target's mode byte.
//   make_chunk_seeds <folder>
#include "fuzz/memory_client_io.h"

#include "platform/client_io/image_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds one image in memory through the image writer with the given compression and block ranges,
// then saves it behind the mode byte. Returns false when init, the superblock, the block writing
// or the file write fails.
bool write_seed(const std::string& file, unsigned char mode, Compression_Method method,
                const std::vector<Block>& blocks, std::size_t superblock_len)
{
  fuzz::Memory_Client_IO io;
  Client_IO_Base::Options o;
  o.compression_method = method;
  io.connect("mem://", o);
  io.open("seed.img", Client_IO::OPEN_WRITE, 0, 0);
  Image_Block_Writer w(&io);
  const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string superblock(superblock_len, 's');
  std::vector<char> disk;
  if (!w.init(512, 4096, 1, 0) ||
      !w.write_superblock(uuid, uuid, 7, superblock.data(), superblock.size()))
    return false;
  w.add_blocks(blocks);
  // The first callback accepts every block. The second fills each read with sector data, reusing
  // one buffer, so the pointer stays valid only until the next call.
  const bool ok = w.write_blocks([](std::uint64_t) { return true; },
                                 [&](void*& out, std::uint32_t len, std::int64_t off) {
                                   disk.resize(len);
                                   for (std::uint32_t i = 0; i < len; ++i)
                                     disk[i] = static_cast<char>((off + i) % 512 == 0 ? (off + i) >> 9 : 'a');
                                   out = disk.data();
                                   return static_cast<ssize_t>(len);
                                 });
  if (!ok)
    return false;
  std::ofstream f(file, std::ios::binary);
  f.put(static_cast<char>(mode));
  f << io.bytes();
  return static_cast<bool>(f);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The && chain stops at the first seed that fails, and the exit status becomes 1.
  const bool ok =
      write_seed(dir + "/stored_two_ranges", 0x02, COMPR_NONE, {{0, 4096}, {65536, 1000}}, 0) &&
      write_seed(dir + "/zstd_windowed", 0x0b, COMPR_ZSTD, {{512, 20000}, {1 << 20, 512}}, 16) &&
      write_seed(dir + "/stored_one_block_repair", 0x09, COMPR_NONE, {{4096, 512}}, 0) &&
      write_seed(dir + "/zstd_big_frame", 0x04, COMPR_ZSTD, {{0, 3u << 20}}, 0);
  return ok ? 0 : 1;
}
