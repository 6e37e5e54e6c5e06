/*
 * Lays out the header at fixed byte offsets of one 404-byte buffer through little-endian get and
 * set helpers. Requests fill every header field in their constructor. Responses set only
 * data_length and keep their kind's length for receives, because a receive overwrites the header.
 */
#include "backup/fusioncompute/agent/transfer/transfer_sock_body.h"

#include "backup/qorv/endian.h"

#include <cstring>

namespace fusioncompute {

// The buffer is zeroed, so any payload byte a request leaves unset goes out as zero.
Transfer_SOCK_Body::Transfer_SOCK_Body() : data_buff_(buff_ + HEADER_LENGTH)
{
  std::memset(buff_, 0, sizeof buff_);
  magic(MAGIC);
  version(0);
}

Transfer_SOCK_Body::~Transfer_SOCK_Body() = default;

uint32_t Transfer_SOCK_Body::data_length() const
{
  return get_uint32_le(buff_ + 10);
}

void Transfer_SOCK_Body::magic(uint16_t v)
{
  set_uint16_le(v, buff_);
}

void Transfer_SOCK_Body::version(uint16_t v)
{
  set_uint16_le(v, buff_ + 2);
}

void Transfer_SOCK_Body::operation(uint16_t v)
{
  set_uint16_le(v, buff_ + 4);
}

void Transfer_SOCK_Body::sequence(uint32_t v)
{
  set_uint32_le(v, buff_ + 6);
}

void Transfer_SOCK_Body::data_length(uint32_t v)
{
  set_uint32_le(v, buff_ + 10);
}

void Transfer_SOCK_Body::crc_value(uint32_t v)
{
  set_uint32_le(v, buff_ + 14);
}

uint16_t Transfer_SOCK_Body::magic() const
{
  return get_uint16_le(buff_);
}

uint16_t Transfer_SOCK_Body::operation() const
{
  return get_uint16_le(buff_ + 4);
}

Transfer_Request::Transfer_Request(uint16_t op, uint32_t seq, uint32_t data_len, uint32_t crc)
{
  operation(op);
  sequence(seq);
  data_length(data_len);
  crc_value(crc);
}

Transfer_Request::~Transfer_Request() = default;

Transfer_Response::Transfer_Response(uint32_t data_len)
  : payload_length_(data_len),
    expected_length_(HEADER_LENGTH + (data_len < BUFF_LENGTH - HEADER_LENGTH ? data_len : BUFF_LENGTH - HEADER_LENGTH))
{
  data_length(data_len);
}

Transfer_Response::~Transfer_Response() = default;

uint16_t Transfer_Response::result() const
{
  return get_uint16_le(data_buff_);
}

bool Transfer_Response::answers(const Transfer_Request& req) const
{
  // Only magic and operation are compared. The sequence and the result are left for the caller to
  // check.
  return magic() == MAGIC && operation() == req.operation();
}

} // namespace fusioncompute
