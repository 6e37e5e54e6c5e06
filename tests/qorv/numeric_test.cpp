/*
 * Tests small numeric helpers. natoi parses a bounded decimal, reporting failure through errno and
 * where parsing stopped. hex_string_to_binary_t decodes digit pairs into bytes, in place too. The
 * tests also cover log2, little-endian loads and stores at any alignment, and lookups in
 * Key2_Value_T tables. A table lookup that finds no row returns its last, null-key row.
 */
#include "backup/qorv/endian.h"
#include "backup/qorv/hex.h"
#include "backup/qorv/key_value.h"
#include "backup/qorv/natoi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Natoi, parses_a_bounded_decimal_and_reports_through_errno)
{
  struct Case {
    const char* text;  // null: a null pointer
    int expect;
    int err;
    int stop;  // where *eptr ends, as an offset into text
  };
  // The string's text is not checked: neither leading whitespace (" 5") nor a lone sign is
  // accepted. Overflow returns INT_MAX with ERANGE for both signs and stops at the digit that
  // would overflow (offset 9 or 10). Twenty leading zeros do not count toward overflow.
  const Case cases[] = {
      {"123abc", 123, 0, 3},
      {"+42", 42, 0, 3},
      {"-42", -42, 0, 3},
      {"0", 0, 0, 1},
      {"", 0, EINVAL, 0},
      {nullptr, 0, EINVAL, 0},
      {"+", 0, EINVAL, 1},
      {"-", 0, EINVAL, 1},
      {" 5", 0, EINVAL, 0},
      {"x1", 0, EINVAL, 0},
      {"2147483647", INT_MAX, 0, 10},
      {"2147483648", INT_MAX, ERANGE, 9},
      {"-2147483648", INT_MIN, 0, 11},
      {"-2147483649", INT_MAX, ERANGE, 10},
      {"99999999999999999999", INT_MAX, ERANGE, 9},
      {"00000000000000000000012", 12, 0, 23},
  };
  for (const Case& c : cases) {
    // The parse is bounded by the text's own length; a null text gets a null end.
    const char* const end = c.text != nullptr ? c.text + std::strlen(c.text) : nullptr;
    // A non-null dummy, so the check below proves natoi wrote *eptr, including the null expected
    // for null input.
    const char* stop = reinterpret_cast<const char*>(1);
    // An unrelated value, so the success cases prove natoi sets errno to 0.
    errno = 12345;
    const int v = natoi<int>(c.text, end, &stop);
    const std::string name = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(c.expect, v) << name;
    EXPECT_EQ(c.err, errno) << name;
    EXPECT_EQ(c.text + c.stop, stop) << name;
  }
}

TEST(Natoi, unsigned_short_and_length_bounded_forms)
{
  const char* stop = nullptr;
  const std::string max = "65535";
  errno = 1;
  // 65535 is the unsigned short maximum; errno set to 1 beforehand shows it is cleared on success.
  EXPECT_EQ(65535, natoi<unsigned short>(max.c_str(), max.c_str() + max.size(), &stop));
  EXPECT_EQ(0, errno);
  const std::string over = "65536";
  // The two-argument form takes a length instead of an end; 65536 saturates to 65535 with ERANGE.
  EXPECT_EQ(65535, natoi<unsigned short>(over.c_str(), over.size()));
  EXPECT_EQ(ERANGE, errno);
  const std::string minus = "-1";
  // A minus sign is refused for an unsigned type, and stop stays at the start rather than after
  // the sign.
  EXPECT_EQ(0, natoi<unsigned short>(minus.c_str(), minus.c_str() + 2, &stop));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(minus.c_str(), stop);

  // A length of 2 reads only "12" of "1234".
  EXPECT_EQ(12, natoi<int>("1234", 2));
  EXPECT_EQ(0, errno);
  // An empty slice is no number, even when text follows it.
  EXPECT_EQ(0, natoi<int>("1234", 0));
  EXPECT_EQ(EINVAL, errno);
}

TEST(Hex, decodes_pairs_of_digits_into_bytes)
{
  struct Case {
    const char* text;
    size_t size;
    size_t expect;
    std::vector<unsigned char> bytes;  // the output buffer afterwards, filled with 0xEE before
  };
  // As the table shows, an odd last digit ("abc", room 2) fills a high nibble, 0xc0, but counts no
  // byte. With room for only one byte, "abc" writes nothing. "12x4" stops at the bad pair after
  // one byte.
  const Case cases[] = {
      {"0aFF", 2, 2, {0x0a, 0xff}},
      {"abc", 2, 1, {0xab, 0xc0}},
      {"abc", 1, 0, {0xee}},
      {"12x4", 2, 1, {0x12, 0xee}},
      {"", 2, 0, {0xee, 0xee}},
      {"00", 0, 0, {}},
      {"DeadBeef", 4, 4, {0xde, 0xad, 0xbe, 0xef}},
  };
  for (const Case& c : cases) {
    // Prefilled with 0xEE so that any byte left unwritten shows in the comparison.
    std::vector<unsigned char> out(c.bytes.size(), 0xEE);
    const char* const end = c.text + std::strlen(c.text);
    EXPECT_EQ(c.expect, hex_string_to_binary_t(c.text, end, out.data(), c.size)) << c.text;
    EXPECT_EQ(c.bytes, out) << c.text;
  }
  // Characters just outside the digit and letter ranges give -1.
  EXPECT_EQ(-1, char2hex('g'));
  EXPECT_EQ(-1, char2hex('/'));
  EXPECT_EQ(15, char2hex('F'));

  // In place: the bytes overwrite the text they come from.
  char text[] = "0102a0ff";
  EXPECT_EQ(4u, hex_string_to_binary_t(text, text + 8, reinterpret_cast<unsigned char*>(text), 4));
  EXPECT_EQ(0, std::memcmp(text, "\x01\x02\xa0\xff", 4));
}

TEST(Log2, gives_the_highest_set_bit)
{
  // Zero gives -1 whatever the flag. Without the flag a non-power of two gives -1 (9); with it,
  // the highest set bit (9 gives 3).
  EXPECT_EQ(-1, log2(0, true));
  EXPECT_EQ(-1, log2(0, false));
  EXPECT_EQ(3, log2(8, false));
  EXPECT_EQ(-1, log2(9, false));
  EXPECT_EQ(3, log2(9, true));
  EXPECT_EQ(0, log2(1, false));
  EXPECT_EQ(63, log2(1ULL << 63, false));
  EXPECT_EQ(63, log2(~0ULL, true));
}

TEST(Endian, little_endian_bytes_whatever_the_host)
{
  unsigned char b[8] = {};
  set_uint32_le(0x01020304u, b);
  EXPECT_EQ(0, std::memcmp(b, "\x04\x03\x02\x01", 4));
  const unsigned char two[] = {0x34, 0x12};
  EXPECT_EQ(0x1234, get_uint16_le(two));
  set_uint16_le(0xBEEF, b);
  EXPECT_EQ(0, std::memcmp(b, "\xef\xbe", 2));
  set_uint64_le(0x0102030405060708ULL, b);
  EXPECT_EQ(0, std::memcmp(b, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(0x0102030405060708ULL, get_uint64_le(b));
  // Reading 32 bits from the 64-bit store gives its low half, the first four bytes.
  EXPECT_EQ(0x05060708u, get_uint32_le(b));

  // Any alignment.
  unsigned char odd[9] = {};
  // odd + 1 is not 4-aligned, so these calls must work on unaligned memory.
  set_uint32_le(0xFFFFFFFEu, odd + 1);
  EXPECT_EQ(0xFFFFFFFEu, get_uint32_le(odd + 1));
}

// A fixed underlying type: a value that no row has (7) is then a valid value of the enum.
enum Storage_Kind : int { DSWARE = 0, FUSIONONE = 1, NFS = 2, UNKNOWN = 3 };

// Each row is a key, its length and a value. The null-key last row ends the table and is what
// every miss returns.
const Key2_Value_T<Storage_Kind> kinds[] = {
    {"DSWARE", 6, DSWARE}, {"FusionOneStorage", 16, FUSIONONE}, {"normal", 6, NFS}, {nullptr, 0, UNKNOWN}};

const Key2_Value_T<const char*> vm_states[] = {
    {"normal", 6, "normal"}, {"fault", 5, "abnormal"}, {"poweroff", 8, "stopped"}, {nullptr, 0, "other"}};

TEST(Key_Value, lookups_fall_back_to_the_last_row)
{
  EXPECT_EQ(FUSIONONE, get_key_value_entry(kinds, "FusionOneStorage")->value);
  // Lowercase "dsware" misses and falls back to UNKNOWN.
  EXPECT_EQ(UNKNOWN, get_key_value_entry(kinds, "dsware")->value);  // case-sensitive
  EXPECT_EQ(UNKNOWN, get_key_value_entry(kinds, "DSWAREX")->value);  // whole text
  EXPECT_EQ(UNKNOWN, get_key_value_entry(kinds, static_cast<const char*>(nullptr))->value);
  EXPECT_STREQ("normal", get_key_value_entry(kinds, NFS)->key);
  // A reverse lookup by value: 7 matches no row, so the fallback row with its null key comes back.
  EXPECT_EQ(nullptr, get_key_value_entry(kinds, static_cast<Storage_Kind>(7))->key);

  // By length: a key given as a slice of a longer text.
  const char* const text = "poweroff,running";
  // Only the first 8 characters, "poweroff", are matched.
  EXPECT_STREQ("stopped", get_key_value_entry(vm_states, text, 8)->value);
  EXPECT_STREQ("other", get_key_value_entry(vm_states, text, 5)->value);  // "power" is no key
  EXPECT_STREQ("other", get_key_value_entry(vm_states, nullptr, 5)->value);
  EXPECT_STREQ("abnormal", get_key_value_entry(vm_states, "fault")->value);
}

} // namespace
