#pragma once
// A changed-block extent: offset and length, in bytes unless a caller states another unit.
#include <vector>

struct Block {
  Block() = default;
  Block(unsigned long long o, unsigned long long l) : offset(o), length(l) {}

  unsigned long long end() const { return offset + length; }
  bool operator==(const Block& b) const { return offset == b.offset && length == b.length; }
  bool operator!=(const Block& b) const { return !(*this == b); }

  unsigned long long offset = 0;
  unsigned long long length = 0;
};

using Blocks = std::vector<Block>;
