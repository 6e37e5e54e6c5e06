#pragma once
// How the fixed-block file reader and writer open a block device or file.
#include <ace/os_include/sys/os_types.h>

#include <cstddef>

struct File_Options {
  explicit File_Options(std::size_t bs)
      : block_size(bs), discard_cache(0), read_ahead(false), sync_close(0), sync(0)
  {
  }

  std::size_t block_size;   // the size of every read and write
  ACE_OFF_T discard_cache;  // drop written pages from the page cache every that many bytes; 0 never
  bool read_ahead;          // let the kernel read ahead
  int sync_close;           // sync the file before closing it when not 0
  ACE_OFF_T sync;           // sync every that many bytes written; 0 never
};
