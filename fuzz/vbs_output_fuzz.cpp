// What the VBS tool prints, as the FusionStorage wrappers read it: the changed extents of a
// querydiff answer and the device of an attach answer. Extents that are accepted lie inside
// the volume; a device that is accepted is a block device or a regular file inside the device
// folder, never a path that climbs out of it.
#include "fuzz/fuzz_support.h"

#include "platform/fusionstorage/change_blocks.h"
#include "platform/fusionstorage/names.h"
#include "platform/fusionstorage/vbs_cli_wrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// A device folder with one volume file, a folder, and links that lead out of it.
const char* const folder = "/tmp/fc-fuzz-vbs/devices";

std::string real(const std::string& p)
{
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_log();
  mkdir("/tmp/fc-fuzz-vbs", 0700);
  mkdir(folder, 0700);
  mkdir((std::string(folder) + "/sub").c_str(), 0700);
  std::ofstream(std::string(folder) + "/vol-a") << "volume";
  std::ofstream("/tmp/fc-fuzz-vbs/outside") << "not a volume";
  symlink("/tmp/fc-fuzz-vbs/outside", (std::string(folder) + "/link-out").c_str());
  symlink("vol-a", (std::string(folder) + "/link-in").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string answer = fuzz::text(data, size);

  static const unsigned long long volumes[] = {1ull << 30, 0, 4097, ~0ull, 10ull << 40};
  for (const unsigned long long vol_size : volumes) {
    std::vector<Block> blocks = {Block(1, 1)};
    std::size_t block_size = 12345;
    const int n = fusionstorage::parse_change_extents(answer, vol_size, "snap-1", blocks, block_size);
    if (n < 0) {
      FUZZ_CHECK(blocks.size() == 1 && block_size == 12345, "a refused answer changed the output");
      continue;
    }
    FUZZ_CHECK(static_cast<std::size_t>(n) + 1 == blocks.size(), std::to_string(n));
    FUZZ_CHECK(block_size > 0 && block_size <= (1u << 30), std::to_string(block_size));
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      // In bytes the extent must end inside the volume's last (possibly partial) block.
      const unsigned __int128 end = (static_cast<unsigned __int128>(b.offset) + b.length) * block_size;
      FUZZ_CHECK(b.length > 0 && end < static_cast<unsigned __int128>(vol_size) + block_size,
                 std::to_string(b.offset) + "+" + std::to_string(b.length) + " on " +
                     std::to_string(vol_size));
    }
  }

  const std::string dev = fusionstorage::reported_device(answer);
  std::string resolved, why;
  if (fusionstorage::check_device_path(dev, folder, &resolved, &why)) {
    struct stat st;
    FUZZ_CHECK(stat(resolved.c_str(), &st) == 0, resolved);
    const std::string root = real(folder) + "/";
    FUZZ_CHECK(S_ISBLK(st.st_mode) ||
                   (S_ISREG(st.st_mode) && resolved.compare(0, root.size(), root) == 0),
               dev + " -> " + resolved);
  } else {
    FUZZ_CHECK(!why.empty(), "a refused device without a reason");
  }
  return 0;
}
