// Golden bytes of the disk transfer records, written out by hand from the protocol's tables.
#include "backup/fusioncompute/agent/transfer/disk_requests.h"
#include "backup/fusioncompute/agent/transfer/disk_responses.h"
#include "backup/fusioncompute/agent/transfer/socket_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fusioncompute {
namespace {

using Bytes = std::vector<unsigned char>;

// Copies the whole encoded record, length() bytes starting at data(), so each comparison covers
// the header and the payload together.
Bytes bytes_of(const Transfer_SOCK_Body& b)
{
  return Bytes(b.data(), b.data() + b.length());
}

// Joins the byte runs in the order given; golden_open uses it to append the two text fields and
// the flag field after the header.
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case builds a request with the real constructor and compares every byte with the expected
// bytes, so a wrong field, width or order anywhere in the record fails the case.
TEST(Wire_Requests, close_read_and_write_match_their_golden_bytes)
{
  struct Case {
    const char* name;
    Bytes actual;
    Bytes golden;
  };
  // In the write case, handle, offset and length use different byte values in every position, so a
  // swapped field or reversed byte order cannot still match. The last case checks that handle 0
  // and an all-ones 64-bit offset come through unchanged.
  const Case cases[] = {
      {"close handle 7", bytes_of(Close_Disk_Req(7)),
       {0x35, 0x35, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
        0x6F, 0xE8, 0x20, 0x39, 0x07, 0x00, 0x00, 0x00}},
      {"read 2 MiB at 2 MiB", bytes_of(Read_Disk_Req(1, 0x200000, 0x200000)),
       {0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x77, 0xD6, 0x8A, 0x28, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x20, 0x00}},
      {"write, every payload byte distinct",
       bytes_of(Write_Disk_Req(0xA1B2C3D4, 0x0102030405060708ull, 0xCAFEBABE)),
       {0x35, 0x35, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x52, 0xF2, 0x57, 0x2A, 0xD4, 0xC3, 0xB2, 0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
        0x02, 0x01, 0xBE, 0xBA, 0xFE, 0xCA}},
      {"read with handle 0 at the last byte of a 64-bit offset",
       bytes_of(Read_Disk_Req(0, 0xFFFFFFFFFFFFFFFFull, 1)),
       {0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x77, 0xD6, 0x8A, 0x28, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}},
  };
  // EXPECT rather than ASSERT, so every case runs and a failure reports its case name.
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.golden) << c.name;
}

// The open request: header, then file char[256], token char[128], flag u16.
Bytes golden_open(const std::string& file, const std::string& token, unsigned char flag)
{
  // The header is 18 bytes, and the text fields start right after it; that is why the token is
  // found at 18 + 256 in the next test.
  Bytes out = {0x35, 0x35, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x82, 0x01, 0x00, 0x00, 0x4B, 0x70, 0xFD, 0x42};
  // Both fields start as zeros and take at most 256 and 128 bytes of text. A longer text is cut,
  // and a text that fills its field leaves no terminating zero.
  Bytes file_field(256, 0), token_field(128, 0);
  std::memcpy(file_field.data(), file.data(), std::min<size_t>(file.size(), 256));
  std::memcpy(token_field.data(), token.data(), std::min<size_t>(token.size(), 128));
  // The flag is the low byte of a 16-bit field, followed by its zero high byte. 18 + 256 + 128 + 2
  // gives the 404 bytes checked below.
  return cat({out, file_field, token_field, {flag, 0x00}});
}

// The cases cover both read modes, a 300-character file cut to 256, a token of exactly 128
// characters, a 200-character token cut to 128, and an empty file name whose field stays all
// zeros.
TEST(Wire_Requests, open_fills_and_cuts_its_text_fields)
{
  std::string const long_file(300, 'f');
  std::string const full_token(128, 't');
  std::string const long_token(200, 'k');
  struct Case {
    std::string file, token;
    bool read;
    unsigned char flag;
  };
  const Case cases[] = {
      {"/vol/disk.img", "0123456789", true, 0x00},
      {"/vol/disk.img", "0123456789", false, 0x01},
      {long_file, full_token, true, 0x00},  // both fields full, no terminating zero
      {"", long_token, false, 0x01},
  };
  for (const Case& c : cases) {
    Open_Disk_Req const req(c.file.c_str(), c.token.c_str(), c.read);
    // ASSERT stops the loop on a wrong size before the byte comparison, since golden_open always
    // returns 404 bytes.
    ASSERT_EQ(req.length(), 404u);
    EXPECT_EQ(bytes_of(req), golden_open(c.file, c.token, c.flag))
        << "file of " << c.file.size() << ", token of " << c.token.size();
  }
}

TEST(Wire_Requests, a_ten_character_token_is_followed_by_118_zero_bytes)
{
  // Set a long token first, then a short one: the short one clears the rest of the field.
  Open_Disk_Req req("f", std::string(128, 'x').c_str(), true);
  req.token("abcdefghij");
  // Points at the token field inside the record: past the 18-byte header and the 256-byte file
  // field.
  const unsigned char* token = req.data() + 18 + 256;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token), 10), "abcdefghij");
  // 128 - 10 = 118 trailing bytes must be zero. This fails if the earlier 128 'x' characters were
  // only partly overwritten by the shorter token.
  EXPECT_EQ(Bytes(token + 10, token + 128), Bytes(118, 0));
  req.token(nullptr);  // a null text leaves the field alone
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token), 10), "abcdefghij");
}

// Each reply is copied into the response's own buffer and read back through its accessors, which
// pins down the byte positions those accessors read.
TEST(Wire_Responses, fields_read_from_golden_replies)
{
  Open_Disk_Resp open;
  ASSERT_EQ(open.length(), 24u);
  const unsigned char open_bytes[24] = {0x35, 0x35, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  std::memcpy(open.data(), open_bytes, sizeof open_bytes);
  EXPECT_EQ(open.result(), RES_SUCCESS);
  EXPECT_EQ(open.disk_handle(), 0x12345678u);
  // answers() is expected to match the reply against the kind of the request: the open reply
  // answers an open request but not a read request.
  EXPECT_TRUE(open.answers(Open_Disk_Req("f", "t", true)));
  EXPECT_FALSE(open.answers(Read_Disk_Req(1, 0, 1)));

  Read_Disk_Resp read;
  ASSERT_EQ(read.length(), 24u);
  const unsigned char read_bytes[24] = {0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,
                                        0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x20, 0x00};
  std::memcpy(read.data(), read_bytes, sizeof read_bytes);
  EXPECT_EQ(read.result(), RES_READ_FAILED);
  // The read reply's last four bytes give 0x200000, the same 2 MiB used by the read request case
  // above.
  EXPECT_EQ(read.bytes(), 0x200000u);

  Close_Disk_Resp close;
  Write_Disk_Resp write;
  // Close and write replies are 20 bytes, four fewer than open and read replies, whose last four
  // bytes hold the handle or the byte count.
  EXPECT_EQ(close.length(), 20u);
  EXPECT_EQ(write.length(), 20u);
  // A reply whose magic is not the protocol's answers nothing.
  const unsigned char bad_magic[20] = {0x36, 0x36, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
                                       0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Bytes 0 and 1 hold the magic. Setting them to 0x35 below turns the same buffer into an answer.
  std::memcpy(write.data(), bad_magic, sizeof bad_magic);
  EXPECT_FALSE(write.answers(Write_Disk_Req(1, 0, 1)));
  // Received in place: data_length is the service's value.
  write.data()[0] = 0x35;
  write.data()[1] = 0x35;
  // Byte 10 is the low byte of data_length. data_length() reads back the 6 written here, so that
  // value comes from the received bytes and not from the response's kind.
  write.data()[10] = 0x06;
  EXPECT_TRUE(write.answers(Write_Disk_Req(1, 0, 1)));
  EXPECT_EQ(write.data_length(), 6u);
}

TEST(Wire_Responses, a_receive_asks_for_the_kinds_length_whatever_the_last_header_said)
{
  // A read answered "read failed" is retried with the same response object; the first
  // header's data_length (here 808) must not size the second receive, or it overruns the
  // 404-byte buffer.
  const struct {
    const char* kind;
    std::unique_ptr<Transfer_Response> rep;
    size_t expected;
  } cases[] = {
      {"open", std::make_unique<Open_Disk_Resp>(), 24},
      {"read", std::make_unique<Read_Disk_Resp>(), 24},
      {"close", std::make_unique<Close_Disk_Resp>(), 20},
      {"write", std::make_unique<Write_Disk_Resp>(), 20},
  };
  for (const auto& c : cases) {
    // expected_length() is checked before and after a header is written into the buffer, so it
    // must depend only on the response's kind.
    EXPECT_EQ(c.rep->expected_length(), c.expected) << c.kind;
    const unsigned char header[18] = {0x35, 0x35, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,
                                      0x00, 0x28, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(c.rep->data(), header, sizeof header);
    // data_length() does follow the copied header (bytes 10 and 11 give 808), which shows that
    // data_length and expected_length are read from different places.
    EXPECT_EQ(c.rep->data_length(), 808u) << c.kind;
    EXPECT_EQ(c.rep->expected_length(), c.expected) << c.kind;
  }
}

} // namespace
} // namespace fusioncompute
