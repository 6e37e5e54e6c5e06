// VRM's change-block answer as the NFS disk backup decodes it: the reply's count and
// hexadecimal bitmap, the text decoded in place to bytes, the bytes turned into runs of
// changed blocks. Whatever the reply, the runs must be ordered, apart, inside the bitmap and
// cover exactly its set bits; the in-place decoding must equal a decoding into fresh memory.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/common/vrm_bitmap_reply.h"
#include "backup/qorv/hex.h"
#include "platform/fusionstorage/change_blocks.h"

#include <sstream>
#include <vector>

FUZZ_INIT()

namespace {

std::uint64_t set_bits(const std::string& bytes)
{
  std::uint64_t n = 0;
  for (const char c : bytes)
    n += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned char>(c)));
  return n;
}

void check_runs(const std::string& bytes, bool lsb_first)
{
  std::vector<Block> blocks = {Block(7, 7)};  // runs are appended after what is there
  std::istringstream in(bytes);
  const int n = fusionstorage::change_blocks_gen(in, bytes.size(), lsb_first, blocks);
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) + 1 == blocks.size(), std::to_string(n));
  std::uint64_t covered = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    FUZZ_CHECK(b.length > 0 && b.offset + b.length <= bytes.size() * 8ull, "a run outside the bitmap");
    if (i > 1)
      FUZZ_CHECK(b.offset > blocks[i - 1].offset + blocks[i - 1].length, "runs out of order or touching");
    for (std::uint64_t bit = b.offset; bit < b.offset + b.length; ++bit) {
      const unsigned char byte = static_cast<unsigned char>(bytes[bit / 8]);
      FUZZ_CHECK((byte >> (lsb_first ? bit % 8 : 7 - bit % 8)) & 1, "a clear bit inside a run");
    }
    covered += b.length;
  }
  FUZZ_CHECK(covered == set_bits(bytes), "runs miss set bits");

  // A bitmap shorter than it claims to be fails.
  std::istringstream short_in(bytes);
  std::vector<Block> none;
  FUZZ_CHECK(fusionstorage::change_blocks_gen(short_in, bytes.size() + 1, lsb_first, none) < 0,
             "a truncated bitmap was read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  json_spirit::Value reply;
  if (!fuzz::parse_json(fuzz::text(data, size), reply))
    return 0;
  std::string text;
  const int count = fusioncompute::load_bitmap_reply(reply, &text);
  const int count_only = fusioncompute::load_bitmap_reply(reply, nullptr);
  FUZZ_CHECK(count >= -1, std::to_string(count));
  // Without the bitmap a reply may lack "bitMap" and still count.
  FUZZ_CHECK(count < 0 || count_only == count, "the count depends on asking for the bitmap");
  if (count < 0)
    return 0;
  if (text.empty())
    return 0;

  std::vector<unsigned char> fresh(text.size() / 2 + 1);
  const std::size_t expect =
      hex_string_to_binary_t(text.data(), text.data() + text.size(), fresh.data(), fresh.size());
  std::string bytes = text;
  const std::size_t got = hex_string_to_binary_t(bytes.data(), bytes.data() + bytes.size(),
                                                 reinterpret_cast<unsigned char*>(&bytes[0]),
                                                 bytes.size());
  FUZZ_CHECK(got == expect && got <= text.size() / 2, std::to_string(got) + " vs " + std::to_string(expect));
  FUZZ_CHECK(bytes.compare(0, got, reinterpret_cast<const char*>(fresh.data()), got) == 0,
             "in-place decoding differs");
  // As the disk backup does: only a text that is hexadecimal throughout becomes a bitmap.
  if (got != text.size() / 2)
    return 0;
  bytes.resize(got);
  check_runs(bytes, true);
  check_runs(bytes, false);
  return 0;
}
