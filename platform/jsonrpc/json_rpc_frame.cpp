/*
 * Frames JSON-RPC messages as a 4-byte big-endian length followed by that many bytes of JSON text.
 * The decoder accepts chunks of any size: it collects the header, then the body, parses the body
 * once it is complete and holds the message until take() rearms it. Text buffers are zeroed with
 * explicit_bzero before they are released.
 */
#include "platform/jsonrpc/json_rpc_frame.h"

#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <strings.h>

void wipe_string(std::string& s)
{
  if (!s.empty())
    ::explicit_bzero(&s[0], s.size());
  s.clear();
}

bool encode_json_rpc_frame(const JSON_RPC_Object& obj, std::string& out, std::uint32_t limit)
{
  std::string text = json_spirit::write(obj.to_json());
  if (text.size() > limit) {
    wipe_string(text);
    return false;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  // For example, a 300-byte text gives the header bytes 0x00 0x00 0x01 0x2C.
  const char header[JSON_RPC_FRAME_HEADER_SIZE] = {
      static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  out.append(header, sizeof header);
  out.append(text);
  wipe_string(text);
  return true;
}

JSON_RPC_Frame_Decoder::~JSON_RPC_Frame_Decoder()
{
  wipe_string(text_);
}

JSON_RPC_Frame_Decoder::Status JSON_RPC_Frame_Decoder::fail_i(std::string why)
{
  wipe_string(text_);
  error_ = std::move(why);
  status_ = FAILED;
  return status_;
}

std::size_t JSON_RPC_Frame_Decoder::wanted() const
{
  if (status_ != NEED_MORE)
    return 0;
  if (header_used_ < JSON_RPC_FRAME_HEADER_SIZE)
    return JSON_RPC_FRAME_HEADER_SIZE - header_used_;
  return length_ - text_.size();
}

JSON_RPC_Frame_Decoder::Status JSON_RPC_Frame_Decoder::feed(const char* data, std::size_t len,
                                                            std::size_t& used)
{
  used = 0;
  if (status_ != NEED_MORE)
    return status_;
  while (used < len && header_used_ < JSON_RPC_FRAME_HEADER_SIZE)
    header_[header_used_++] = static_cast<unsigned char>(data[used++]);
  if (header_used_ < JSON_RPC_FRAME_HEADER_SIZE)
    return status_;
  // A zero length fails, so text_ stays empty only until the first body byte arrives. The length
  // is therefore decoded and checked once per frame, before anything is reserved.
  if (text_.empty()) {
    length_ = (std::uint32_t(header_[0]) << 24) | (std::uint32_t(header_[1]) << 16) |
              (std::uint32_t(header_[2]) << 8) | std::uint32_t(header_[3]);
    // Checked before anything is reserved: the length comes from the peer.
    if (length_ == 0)
      return fail_i("an empty JSON-RPC frame");
    if (length_ > limit_)
      return fail_i("a JSON-RPC frame of " + std::to_string(length_) + " bytes, over the limit of " +
                    std::to_string(limit_));
    text_.reserve(length_);
  }
  // For example, with length_ 10, 4 body bytes held and 20 bytes left in the chunk, take is 6; the
  // other 14 bytes stay unused, for the caller to feed again after take().
  const std::size_t take = std::min(len - used, std::size_t(length_) - text_.size());
  text_.append(data + used, take);
  used += take;
  if (text_.size() < length_)
    return status_;

  json_spirit::Value v;
  std::string why;
  const bool parsed = json_spirit::read(text_, v, &why);
  // The raw text is wiped whether or not it parsed.
  wipe_string(text_);
  if (!parsed)
    return fail_i("a JSON-RPC frame that is not JSON: " + why);
  if (!message_.from_json(v, why))
    return fail_i("a JSON-RPC frame that is no JSON-RPC message: " + why);
  status_ = COMPLETE;
  return status_;
}

JSON_RPC_Object JSON_RPC_Frame_Decoder::take()
{
  // A FAILED decoder stays failed; only COMPLETE goes back to NEED_MORE.
  JSON_RPC_Object out = std::move(message_);
  message_ = JSON_RPC_Object();
  header_used_ = 0;
  length_ = 0;
  if (status_ == COMPLETE)
    status_ = NEED_MORE;
  return out;
}
