#pragma once
// One whole message of the CNA disk transfer protocol in memory: an 18-byte header
//
//   offset 0 magic u16 (0x3535) | 2 version u16 | 4 operation u16 | 6 sequence u32 |
//   10 data_length u32 (payload bytes) | 14 crc_value u32
//
// followed by the payload, every integer little-endian. 404 bytes hold the largest message, an
// open request. A response is received into in place, so its fields read what arrived.
#include <cstddef>
#include <cstdint>

namespace fusioncompute {

class Transfer_SOCK_Body {
public:
  static constexpr size_t HEADER_LENGTH = 18;
  static constexpr size_t BUFF_LENGTH = 404;
  static constexpr uint16_t MAGIC = 0x3535;

  Transfer_SOCK_Body();
  virtual ~Transfer_SOCK_Body();
  // data_buff_ points into this object's own buffer.
  Transfer_SOCK_Body(const Transfer_SOCK_Body&) = delete;
  Transfer_SOCK_Body& operator=(const Transfer_SOCK_Body&) = delete;

  unsigned char* data() { return buff_; }
  const unsigned char* data() const { return buff_; }
  size_t header_length() const { return HEADER_LENGTH; }
  uint32_t data_length() const;
  // Header plus payload, from the data_length field as it stands.
  size_t length() const { return header_length() + data_length(); }

  void magic(uint16_t v);
  void version(uint16_t v);
  void operation(uint16_t v);
  void sequence(uint32_t v);
  void data_length(uint32_t v);
  void crc_value(uint32_t v);

  uint16_t magic() const;
  uint16_t operation() const;

protected:
  unsigned char buff_[BUFF_LENGTH];
  unsigned char* const data_buff_;  // the payload, byte 18 of buff_
};

class Transfer_Request : public Transfer_SOCK_Body {
public:
  Transfer_Request(uint16_t op, uint32_t seq, uint32_t data_len, uint32_t crc);
  ~Transfer_Request() override;
};

class Transfer_Response : public Transfer_SOCK_Body {
public:
  // data_len: the payload length this kind of response carries.
  explicit Transfer_Response(uint32_t data_len);
  ~Transfer_Response() override;

  // The payload length of this kind, whatever the received header says.
  uint32_t payload_length() const { return payload_length_; }
  uint16_t result() const;
  // Header plus the payload length of this kind of response: what a receive asks for. Never
  // the data_length field, which a received header overwrites with whatever the peer sent.
  size_t expected_length() const { return expected_length_; }
  // True when the received header can be the answer to `req`: the protocol's magic and the
  // request's operation. Anything else means the stream is out of step.
  bool answers(const Transfer_Request& req) const;

private:
  uint32_t const payload_length_;
  const size_t expected_length_;
};

} // namespace fusioncompute
