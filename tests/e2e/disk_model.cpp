/*
 * Keeps a sparse copy-on-write model of a disk's bytes. Each write builds fresh copies of the
 * blocks it touches, so copies of the model that share the old blocks keep their content. Reads
 * fill unwritten blocks with zeros, and the digest feeds only written blocks to Disk_Digest.
 */
#include "tests/e2e/disk_model.h"

#include "testbed/fixtures/disk_digest.h"

#include <algorithm>

namespace e2e {

bool Disk_Model::write(std::uint64_t offset, const std::string& bytes)
{
  // Testing offset first keeps size_ - offset from wrapping.
  if (offset > size_ || bytes.size() > size_ - offset)
    return false;
  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t index = at / BLOCK;
    const std::uint64_t in_block = at % BLOCK;
    // For example, at 1.5 MiB with 1 MiB left, n is 0.5 MiB; the next pass writes the rest at
    // block 2's start.
    const std::uint64_t n = std::min<std::uint64_t>(BLOCK - in_block, bytes.size() - done);
    const auto old = blocks_.find(index);
    // Replaced rather than edited in place, since other models may share the old block.
    auto block = std::make_shared<std::string>(old != blocks_.end() ? *old->second : std::string(BLOCK, '\0'));
    block->replace(in_block, n, bytes, done, n);
    blocks_[index] = std::move(block);
    done += n;
  }
  return true;
}

std::string Disk_Model::read(std::uint64_t offset, std::uint64_t length) const
{
  std::string out(length, '\0');
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t n = std::min<std::uint64_t>(BLOCK - at % BLOCK, length - done);
    const auto b = blocks_.find(at / BLOCK);
    if (b != blocks_.end())
      out.replace(done, n, *b->second, at % BLOCK, n);
    done += n;
  }
  return out;
}

std::string Disk_Model::digest() const
{
  static_assert(BLOCK == testbed::Disk_Digest::BLOCK, "the model's blocks are the digest's");
  testbed::Disk_Digest d;
  for (const auto& [index, block] : blocks_)
    d.block(index, block->data(), static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size_ - index * BLOCK)));
  return d.finish(size_);
}

} // namespace e2e
