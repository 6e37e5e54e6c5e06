#pragma once
// Reads a chunk image (layout in chunk_format.h) back through a Client_IO open for reading.
// Every byte is checked against its frame's CRC before it is handed on, and the footer and the
// range table are checked before the first byte is: a damaged, truncated or foreign image
// fails with the reason in the io's error_text() and never yields wrong bytes.
#include "platform/client_io/block.h"
#include "platform/client_io/client_io.h"

#include <cstdint>
#include <functional>

class Image_Block_Reader {
public:
  // Given the bytes of one piece of a stored range and its disk offset; false stops the read.
  using Callback = std::function<bool(const char* buffer, std::uint64_t length, std::int64_t offset)>;

  // What the header and the range table say.
  struct Info {
    unsigned char set_uuid[16] = {};
    unsigned char parent_uuid[16] = {};
    std::uint32_t sector_size = 0;
    std::uint32_t block_size = 0;
    std::uint64_t user_value = 0;
    Blocks ranges;            // in the order they were written
    std::uint64_t raw_bytes = 0;
  };

  // Checks header, range table and footer and fills info; no data is read.
  static bool read_info(Client_IO& io, Info& info);

  // Whether an image that may be unfinished (a writer's temporary file) was written for the set
  // `set_uuid`, by its header alone:
  //   set     a whole header that checks and names the set;
  //   cut     the file ends before its header does, and what it holds is the start of a header
  //           naming the set (an empty file too): only its name and place can tell whose it is;
  //   other   a header, whole or cut, that names another set, or bytes that are no chunk
  //           image's;
  //   unread  the read failed, or a whole header does not check: error_text() says why.
  enum class Owner { set, cut, other, unread };
  static Owner header_owner(Client_IO& io, const unsigned char set_uuid[16]);

  // Calls back for every stored range in order, in pieces that never cross a multiple of
  // block_size (pieces hold at most 32 MiB; block_size 0: one piece per stored frame).
  // True when the whole image was read and checked.
  static bool read_blocks_align(Client_IO& io, const Callback& callback, std::uint64_t block_size);
  static bool read_blocks_align(Client_IO* io, const Callback& callback, std::uint64_t block_size);

  // Largest piece handed to a callback.
  static constexpr std::uint64_t max_piece = 32ull << 20;
};
