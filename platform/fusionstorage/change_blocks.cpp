/*
 * Builds lists of changed extents of FusionStorage volumes in two ways. query_dsware checks every
 * text it will pass, runs the VBS tool's querydiff through run_program with an argument vector,
 * and hands the output to parse_change_extents. change_blocks_gen instead turns a change bitmap
 * read from a stream into runs of set bits. Both append to the caller's vector and answer a count,
 * or -1.
 */
#include "platform/fusionstorage/change_blocks.h"

#include "platform/fusionstorage/names.h"
#include "platform/fusionstorage/run_program.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace fusionstorage {

Change_Block_Querier::Change_Block_Querier(unsigned waiting_timeout)
    : Change_Block_Querier(waiting_timeout, VBS_Settings::from_environment())
{
}

Change_Block_Querier::Change_Block_Querier(unsigned waiting_timeout, const VBS_Settings& settings)
    : settings_(settings)
{
  // A time-out of 0 keeps the one from the settings.
  if (waiting_timeout > 0)
    settings_.timeout = std::chrono::seconds(waiting_timeout);
}

namespace {

int refuse(const char* what, const std::string& value)
{
  // Returns -1 so that callers can pass a refusal straight back as the query's result.
  ACE_ERROR((LM_ERROR, "Refused to pass the %s '%s' to the VBS tool.\n", what, value.c_str()));
  return -1;
}

bool parse_count(const std::string& text, unsigned long long& out)
{
  // Digits only, because strtoull alone would accept leading spaces or a sign and would wrap "-1"
  // to its largest value. Twenty digits can still exceed 64 bits, and strtoull reports that
  // through errno.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

} // namespace

int Change_Block_Querier::query_dsware(const std::string& manage_ip, const std::string& host,
                                       const VolumeInfo& vol, const std::string& snap_name,
                                       const std::string& base_name, std::vector<Block>& blocks,
                                       std::size_t& block_size, const std::string& method,
                                       const Dsware_Config* config, bool verbose)
{
  // Every text is checked before any argument is built, so a refused name never reaches the tool.
  // base_name is optional and is checked only when given.
  if (!is_safe_address(manage_ip))
    return refuse("management address", manage_ip);
  if (!is_safe_address(host))
    return refuse("host", host);
  if (!is_safe_volume_name(vol.vol_uuid))
    return refuse("volume name", vol.vol_uuid);
  if (!is_safe_volume_name(snap_name))
    return refuse("snapshot name", snap_name);
  if (!base_name.empty() && !is_safe_volume_name(base_name))
    return refuse("snapshot name", base_name);
  if (!is_safe_method(method))
    return refuse("backup method", method);

  std::vector<std::string> args = {"querydiff", "--manage-ip", manage_ip, "--host", host,
                                   "--volume", vol.vol_uuid, "--volume-size",
                                   std::to_string(vol.vol_size), "--snapshot", snap_name};
  if (!base_name.empty()) {
    args.push_back("--base");
    args.push_back(base_name);
  }
  args.push_back("--method");
  args.push_back(method);
  // A tool path given in config for this one query wins over the configured path.
  const std::string cli =
      config != nullptr && !config->cli_path.empty() ? config->cli_path : settings_.cli_path;
  const Program_Result r = run_program(cli, args, settings_.timeout);
  // A tool that did not start, ran past the time-out or exited non-zero counts as a failure. The
  // logged reason is chosen in that same order.
  if (!r.started || r.timed_out || r.exit_code != 0) {
    ACE_ERROR((LM_ERROR, "Failed to query the changed blocks of FusionStorage snapshot %s: %s\n",
               snap_name.c_str(),
               !r.started ? r.error.c_str()
                          : r.timed_out ? "the VBS tool did not finish in time" : r.err.c_str()));
    return -1;
  }
  if (verbose)
    ACE_DEBUG((LM_DEBUG, "The VBS tool answered for snapshot %s:\n%s\n", snap_name.c_str(),
               r.out.c_str()));

  return parse_change_extents(r.out, vol.vol_size, snap_name, blocks, block_size);
}

int parse_change_extents(const std::string& answer, unsigned long long vol_size,
                         const std::string& snap_name, std::vector<Block>& blocks,
                         std::size_t& block_size)
{
  std::istringstream lines(answer);
  std::string line;
  unsigned long long bs = 0;
  // The first line must be "block_size=" followed by a count from 1 to 2^30.
  if (!std::getline(lines, line) || line.compare(0, 11, "block_size=") != 0 ||
      !parse_count(line.substr(11), bs) || bs == 0 || bs > (1ull << 30)) {
    ACE_ERROR((LM_ERROR, "The VBS tool gave no block size for snapshot %s.\n", snap_name.c_str()));
    return -1;
  }
  // Rounded up so that a partial last block counts. Example: 10 MiB with 4 MiB blocks gives 3; "2
  // 1" is accepted, while "2 2" ends past block 3 and is refused.
  const unsigned long long limit = (vol_size + bs - 1) / bs;  // blocks of the volume
  std::vector<Block> found;
  while (std::getline(lines, line)) {
    if (line.empty())
      continue;
    const std::size_t sp = line.find(' ');
    unsigned long long off = 0, len = 0;
    if (sp == std::string::npos || !parse_count(line.substr(0, sp), off) ||
        !parse_count(line.substr(sp + 1), len) || len == 0 || off > limit || len > limit - off) {
      ACE_ERROR((LM_ERROR, "The VBS tool answered a bad extent '%s' for snapshot %s.\n",
                 line.c_str(), snap_name.c_str()));
      return -1;
    }
    // Extents are collected apart and appended only after every line has passed, so a bad answer
    // leaves blocks and block_size unchanged.
    found.emplace_back(off, len);
  }
  // The count must fit the int result.
  if (found.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return -1;
  blocks.insert(blocks.end(), found.begin(), found.end());
  block_size = static_cast<std::size_t>(bs);
  return static_cast<int>(found.size());
}

int change_blocks_gen(std::istream& in, std::size_t byte_count, bool lsb_first,
                      std::vector<Block>& blocks)
{
  int added = 0;
  bool in_run = false;
  unsigned long long start = 0;
  char buf[4096];
  std::size_t done = 0;
  // Reads pieces of at most 4096 bytes. in_run and start carry over between pieces, so a run that
  // crosses a piece boundary stays one extent.
  while (done < byte_count) {
    const std::size_t want = std::min(sizeof buf, byte_count - done);
    in.read(buf, static_cast<std::streamsize>(want));
    if (static_cast<std::size_t>(in.gcount()) != want)
      return -1;
    for (std::size_t i = 0; i < want; ++i) {
      const unsigned char byte = static_cast<unsigned char>(buf[i]);
      for (int b = 0; b < 8; ++b) {
        // Example: byte 0x06 with lsb_first sets bits 1 and 2, giving offset 1 and length 2.
        // Without lsb_first it sets positions 5 and 6, giving offset 5 and length 2.
        const bool set = (byte >> (lsb_first ? b : 7 - b)) & 1;
        const unsigned long long bit = (done + i) * 8ull + static_cast<unsigned>(b);
        if (set && !in_run) {
          in_run = true;
          start = bit;
        } else if (!set && in_run) {
          in_run = false;
          blocks.emplace_back(start, bit - start);
          ++added;
        }
      }
    }
    done += want;
  }
  // A run that reaches the end of the bitmap is closed at its last bit.
  if (in_run) {
    blocks.emplace_back(start, byte_count * 8ull - start);
    ++added;
  }
  return added;
}

} // namespace fusionstorage
