#pragma once
// A test's model of a disk's bytes: the 1 MiB blocks that writes touched, the rest zeros. Copies
// share their blocks until one of them writes, so keeping the disk as it was at every point of a
// chain costs only the blocks written since.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace e2e {

class Disk_Model {
public:
  explicit Disk_Model(std::uint64_t size) : size_(size) {}

  std::uint64_t size() const { return size_; }
  // Within the disk only (the caller's draw keeps it so); false past its end.
  bool write(std::uint64_t offset, const std::string& bytes);
  std::string read(std::uint64_t offset, std::uint64_t length) const;
  // The digest testbed::disk_digest makes of a disk file of these bytes (the simulator's
  // disk_digest of a volume), from the blocks written: what was never written costs nothing.
  std::string digest() const;

private:
  static constexpr std::uint64_t BLOCK = 1ull << 20;
  std::uint64_t size_;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> blocks_;  // by index, BLOCK bytes each
};

} // namespace e2e
