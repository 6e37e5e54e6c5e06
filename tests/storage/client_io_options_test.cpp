// The client IO options as they travel to a servant (JSON), compression names and suffixes,
// and rate limits shared among channels.
#include "platform/client_io/client_io_base.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Sets every field away from its default, including a node number above 2^31, a negative
// compression level and secrets in both keys and a header. A field lost or mangled in transit then
// shows up in expect_equal.
Client_IO_Base::Options sample()
{
  Client_IO_Base::Options o;
  o.overwrite = true;
  o.socket_timeout_seconds = 33;
  o.max_seconds_retry = 120;
  o.resumption_buffer_size = 4096;
  o.forward = true;
  o.rate_limits.dest_rate_limits.push_back({3600, 7200, 1000000});
  o.rate_limits.src_rate_limits.push_back({0, 86400, 5});
  o.compression_method = COMPR_ZSTD;
  o.compression_level = -3;
  o.encryption_algorithm = ENCRYPT_AES_256_CBC;
  for (int i = 0; i < 32; ++i)
    o.key[i] = static_cast<unsigned char>(i * 7);
  o.key_len = 32;
  for (int i = 0; i < 16; ++i)
    o.iv[i] = static_cast<unsigned char>(255 - i);
  o.iv_len = 16;
  o.dedup_chunk_size = 65536;
  o.dedup_max_memory_usage = 1 << 30;
  o.flush_after_write = true;
  o.access_key = "ak-secret";
  o.secret_key = "sk-secret";
  o.preferred_source_address = "10.0.0.5";
  o.access_mode = Client_IO_Base::ACCESS_RPC;
  o.node_addresses = {{1, "10.0.0.1"}, {4000000000u, "10.0.0.2"}};
  o.set_extra_option("X-Access-Key", "header-secret");
  o.scan_initiators = {"iqn.a", "iqn.b"};
  return o;
}

// key and iv are compared over their whole arrays, not only key_len and iv_len bytes, so the bytes
// past the length must survive as well.
void expect_equal(const Client_IO_Base::Options& a, const Client_IO_Base::Options& b)
{
  EXPECT_EQ(a.overwrite, b.overwrite);
  EXPECT_EQ(a.socket_timeout_seconds, b.socket_timeout_seconds);
  EXPECT_EQ(a.max_seconds_retry, b.max_seconds_retry);
  EXPECT_EQ(a.resumption_buffer_size, b.resumption_buffer_size);
  EXPECT_EQ(a.forward, b.forward);
  // Two lists match only with the same length and the same start, end and rate at each position,
  // in the same order.
  auto same = [](const Rate_Limits::Entries& x, const Rate_Limits::Entries& y) {
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].start_time != y[i].start_time || x[i].end_time != y[i].end_time ||
          x[i].max_bytes_per_second != y[i].max_bytes_per_second)
        return false;
    return true;
  };
  EXPECT_TRUE(same(a.rate_limits.dest_rate_limits, b.rate_limits.dest_rate_limits));
  EXPECT_TRUE(same(a.rate_limits.src_rate_limits, b.rate_limits.src_rate_limits));
  EXPECT_EQ(a.compression_method, b.compression_method);
  EXPECT_EQ(a.compression_level, b.compression_level);
  EXPECT_EQ(a.encryption_algorithm, b.encryption_algorithm);
  EXPECT_EQ(a.key_len, b.key_len);
  EXPECT_EQ(0, std::memcmp(a.key, b.key, sizeof a.key));
  EXPECT_EQ(a.iv_len, b.iv_len);
  EXPECT_EQ(0, std::memcmp(a.iv, b.iv, sizeof a.iv));
  EXPECT_EQ(a.dedup_chunk_size, b.dedup_chunk_size);
  EXPECT_EQ(a.dedup_max_memory_usage, b.dedup_max_memory_usage);
  EXPECT_EQ(a.flush_after_write, b.flush_after_write);
  EXPECT_EQ(a.access_key, b.access_key);
  EXPECT_EQ(a.secret_key, b.secret_key);
  EXPECT_EQ(a.preferred_source_address, b.preferred_source_address);
  EXPECT_EQ(a.access_mode, b.access_mode);
  EXPECT_EQ(a.node_addresses, b.node_addresses);
  EXPECT_EQ(a.extra_options, b.extra_options);
  EXPECT_EQ(a.scan_initiators, b.scan_initiators);
}

// Follows the whole path a servant's options take: >> into a JSON object, write to text, read it
// back, then << into a fresh record.
TEST(Client_IO_Options, survive_the_trip_through_json_text)
{
  const Client_IO_Base::Options sent = sample();
  json_spirit::Object obj;
  sent >> obj;
  json_spirit::Value parsed;
  ASSERT_TRUE(json_spirit::read(json_spirit::write(obj), parsed));
  Client_IO_Base::Options got;
  ASSERT_TRUE(got << parsed.get_obj());
  expect_equal(sent, got);

  // A default record reads an empty object as its defaults.
  Client_IO_Base::Options d;
  // Every field is optional, so an empty object succeeds and leaves each field at its default.
  ASSERT_TRUE(d << json_spirit::Object());
  expect_equal(Client_IO_Base::Options(), d);
}

// JSON_Dump hides both keys, the header value and the key bytes. Their hex starts 00070e15, from i
// * 7 for i = 0 to 3. Plain write still carries all of them in clear.
TEST(Client_IO_Options, secrets_are_masked_in_log_dumps)
{
  json_spirit::Object obj;
  sample() >> obj;
  const std::string logged = json_spirit::JSON_Dump(obj).str();
  for (const char* secret : {"ak-secret", "sk-secret", "header-secret", "00070e15"})
    EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
  EXPECT_NE(std::string::npos, json_spirit::write(obj).find("ak-secret"));
}

TEST(Client_IO_Options, wrong_kinds_and_ranges_are_refused)
{
  // Each text parses as JSON but has a wrong kind or range: a number for a flag, an unknown method
  // or access mode, a name for a number, a too large timeout, a negative retry, a bad key, a
  // 17-byte iv, a non-numeric node, or non-string options, initiators or limit entries.
  const char* bad[] = {
      R"({"overwrite": 1})",
      R"({"compression_method": 9})",
      R"({"compression_method": "zstd"})",
      R"({"socket_timeout_seconds": 3000000000})",
      R"({"max_seconds_retry": -1})",
      R"({"key": "abc"})",
      R"({"key": "zz"})",
      R"({"iv": "000102030405060708090a0b0c0d0e0f10"})",
      R"({"node_addresses": {"x": "1.2.3.4"}})",
      R"({"extra_options": {"a": 1}})",
      R"({"scan_initiators": [1]})",
      R"({"rate_limits": {"dest_rate_limits": [3]}})",
      R"({"access_mode": 3})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    json_spirit::Value v;
    // Asserting the parse makes sure the failure comes from <<, not from the JSON reader.
    ASSERT_TRUE(json_spirit::read(text, v));
    Client_IO_Base::Options o;
    EXPECT_FALSE(o << v.get_obj());
  }
}

TEST(Client_IO_Options, rate_limits_are_shared_among_channels)
{
  Rate_Limits r;
  r.dest_rate_limits = {{0, 10, 1000}, {10, 20, 0}, {20, 30, 3}};
  r.src_rate_limits = {{0, 10, 999}};
  // Each rate is divided by the channel count with integer division, so 1000 / 4 = 250 and 999 / 4
  // = 249. A rate of 0 means unlimited and stays 0. 3 / 4 would give 0, so it is raised to 1.
  r.set_rate_limits_by_channels(4);
  EXPECT_EQ(250u, r.dest_rate_limits[0].max_bytes_per_second);
  EXPECT_EQ(0u, r.dest_rate_limits[1].max_bytes_per_second);  // unlimited stays unlimited
  EXPECT_EQ(1u, r.dest_rate_limits[2].max_bytes_per_second);  // never becomes unlimited
  EXPECT_EQ(249u, r.src_rate_limits[0].max_bytes_per_second);
  // A count of zero changes nothing instead of dividing by zero, so the first rate stays 250.
  r.set_rate_limits_by_channels(0);
  EXPECT_EQ(250u, r.dest_rate_limits[0].max_bytes_per_second);
}

TEST(Compression, names_values_and_suffixes)
{
  struct Case {
    const char* name;
    int value;
  } cases[] = {{"none", COMPR_NONE}, {"auto", COMPR_AUTO}, {"LZOP", COMPR_LZOP},
               {"zstd", COMPR_ZSTD}, {"gzip", COMPR_NONE}, {"", COMPR_NONE}};
  // Names outside the known set, such as gzip or an empty name, give COMPR_NONE.
  for (const Case& c : cases)
    EXPECT_EQ(c.value, compression_name_to_value(c.name, -1)) << c.name;
  // With 4 as the second argument, only the "zstd" in "zstdxyz" is matched. A null name gives
  // COMPR_NONE.
  EXPECT_EQ(COMPR_ZSTD, compression_name_to_value("zstdxyz", 4));
  EXPECT_EQ(COMPR_NONE, compression_name_to_value(nullptr, 4));
  // AUTO gets .zst like zstd. None, COMPR_MAX and any value without a method fall back to .img.
  EXPECT_STREQ(".img", compression_value_to_suffix(COMPR_NONE));
  EXPECT_STREQ(".zst", compression_value_to_suffix(COMPR_AUTO));
  EXPECT_STREQ(".zst", compression_value_to_suffix(COMPR_ZSTD));
  EXPECT_STREQ(".img", compression_value_to_suffix(COMPR_MAX));
  EXPECT_STREQ(".img", compression_value_to_suffix(static_cast<Compression_Method>(7)));  // in range, no method
}

} // namespace
