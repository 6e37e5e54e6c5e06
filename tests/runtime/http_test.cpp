/*
 * Exercises the HTTP helpers the clients use. It covers percent-encoding under flag masks, a
 * query-string builder that joins encoded key/value pairs with '&', and a header collection that
 * parses received lines, folds repeats and refuses malformed names or values. It also covers the
 * response types, which derive content length, keep-alive and chunked coding from those headers.
 * Most tests are tables run in a loop under SCOPED_TRACE, so a failure names its row. Response
 * setters and getters meet only through headers(), so each round trip also checks the shared
 * header lookup.
 */
#include "backup/qorv/http_base.h"
#include "backup/qorv/http_encode.h"
#include "backup/qorv/http_query_string.h"
#include "platform/http/cgi_response.h"
#include "platform/http/http_headers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Collects the encoder's output into a fresh string through a back-insert iterator, so a table row
// can compare the whole result. The boolean that http_encode_string_i returns is dropped here and
// tested separately.
std::string encode(const char* s, ACE_UINT64 flags)
{
  std::string out;
  http_encode_string_i(s, flags, std::back_inserter(out));
  return out;
}

TEST(URL_Encoding, keeps_unreserved_bytes_and_escapes_the_rest_by_flags)
{
  struct Case {
    const char* in;
    ACE_UINT64 flags;
    const char* out;
  };
  // Each row is input, flag mask and expected text. Bytes not kept become '%' and two hex digits:
  // "a/b c" under 3 gives "a%2fb+c", but under 0 gives "a/b%20c". The same punctuation string is
  // fully escaped under mask 0 and kept whole when its bits are set.
  const std::vector<Case> cases = {
      {"a/b c", 3, "a%2fb+c"},
      {"~._-AZaz09", 3, "~._-AZaz09"},
      {"\xe4", 3, "%e4"},
      {"\xe4", 3 | 0x4, "%E4"},
      {"a/b c", 0, "a/b%20c"},  // '/' kept and blanks escaped without their flags
      {"/", 1, "%2f"},
      {"\x01\x7f\xff", 0, "%01%7f%ff"},
      {"%", 0xffffffff, "%25"},  // '%' is never kept, whatever the flags
      {"a+b", 3, "a%2bb"},       // a literal '+' must not read back as a blank
      {":()'*!#$&+,;=?@", 0, "%3a%28%29%27%2a%21%23%24%26%2b%2c%3b%3d%3f%40"},
      {":()'*!#$&+,;=?@",
       0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 |
           0x10000 | 0x20000 | 0x40000,
       ":()'*!#$&+,;=?@"},
      {"a:b@c", 0x8, "a:b%40c"},
      {"a:b@c", 0x40000, "a%3ab@c"},
      {"x*y", 0x100, "x%2ay"},  // 0x100 keeps nothing
      {"urn:sites:1", 0x1 | 0x2 | 0x8, "urn:sites:1"},
  };
  for (const Case& c : cases) {
    // The mask is printed in hex with the input, since the expected text alone doesn't show which
    // row failed.
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " in " << c.in);
    EXPECT_EQ(encode(c.in, c.flags), c.out);
  }
}

TEST(URL_Encoding, an_empty_or_null_text_writes_nothing_and_returns_false)
{
  std::string out = "x";
  // Both the empty text and null are expected to return false and append nothing, so out keeps its
  // "x". Only a non-empty text returns true.
  EXPECT_FALSE(http_encode_string_i("", 3, std::back_inserter(out)));
  EXPECT_FALSE(http_encode_string_i(nullptr, 3, std::back_inserter(out)));
  EXPECT_EQ(out, "x");
  EXPECT_TRUE(http_encode_string_i("a", 3, std::back_inserter(out)));
}

TEST(URL_Encoding, a_plain_output_pointer_advances_across_calls)
{
  // Zero-filled so the written text ends in a NUL for EXPECT_STREQ. The 13 characters of
  // "k+y=v%2fw&n=5" fit in 32 bytes.
  char buf[32] = {};
  // The builder must carry a raw char* position between calls itself. false says nothing precedes,
  // so the first pair gets no leading '&'.
  HTTP_Query_String_Builder_T<char*> b(buf, false);
  // Chaining checks that the second pair lands after the first, joined by '&', with the key's
  // blank as '+' and '/' as "%2f".
  b("k y", "v/w", true, true, nullptr)("n", 5, true, nullptr);
  EXPECT_STREQ(buf, "k+y=v%2fw&n=5");
}

using Builder = HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>>;

TEST(Query_String, joins_pairs_with_ampersands_and_encodes_them)
{
  // A plain enum goes through the integer overload and prints as its number, 2.
  enum Scope { SCOPE_SITE = 2 };
  std::string q;
  Builder b(std::back_inserter(q), false);
  // A null key makes the call write nothing, so no trailing '&' follows limit.
  b("offset", 0, true, nullptr)("limit", 100, true, nullptr)(nullptr, "x", true, true, nullptr);
  EXPECT_EQ(q, "offset=0&limit=100");
  // An empty key is skipped the same way, so the scope pair follows limit directly.
  b("", "x", true, true, nullptr)("scope", SCOPE_SITE, true, nullptr);
  // '&' and '=' inside the value come out as %26 and %3d, so the value cannot read back as an
  // extra pair.
  b("name", "my vm/1 &x=y", true, true, nullptr);
  EXPECT_EQ(q, "offset=0&limit=100&scope=2&name=my+vm%2f1+%26x%3dy");

  std::string keys;
  Builder k(std::back_inserter(keys), false);
  // A null value writes the key alone with no '='. An empty value writes "empty=", keeping the
  // '='.
  k("alone", nullptr, true, true, nullptr)("empty", "", true, true, nullptr);
  // The smallest 64-bit value must print in full as -9223372036854775808.
  k("big", -9223372036854775807LL - 1, true, nullptr);
  // The third and fourth arguments choose whether key and value are encoded. The last is a prefix
  // written before the key, so "p.id=a b" keeps its blank and "raw key" keeps its own.
  k("id", "a b", true, false, "p.")("raw key", "v", false, true, nullptr);
  EXPECT_EQ(keys, "alone&empty=&big=-9223372036854775808&p.id=a b&raw key=v");

  std::string more = "useState=all";
  Builder m(std::back_inserter(more), true);  // the string already holds a pair
  // Every ':' of the URN is written as %3a.
  m("hostUrn", "urn:sites:1:hosts:2", true, true, nullptr);
  EXPECT_EQ(more, "useState=all&hostUrn=urn%3asites%3a1%3ahosts%3a2");
}

TEST(HTTP_Headers, parses_received_lines_and_refuses_malformed_ones)
{
  struct Case {
    const char* line;
    bool accepted;
    const char* name;   // looked up afterwards
    const char* value;  // null: absent
  };
  // Each row is a received line, whether parse_line accepts it, and the name and value looked up
  // afterwards. With true the lookup ignores case, so "content-type" finds "Content-Type".
  // Accepted values lose surrounding blanks and tabs and their line end, whether CRLF, LF alone or
  // none. Refused lines include a blank in or before the name, an empty name, no colon, a status
  // line and a lone CR inside the value.
  const std::vector<Case> cases = {
      {"Content-Type: application/json\r\n", true, "content-type", "application/json"},
      {"X-Auth-Token:abc", true, "X-AUTH-TOKEN", "abc"},
      {"Location: \t /service/x \t\r\n", true, "Location", "/service/x"},
      {"Empty:\r\n", true, "Empty", ""},
      {"Colons: a:b:c\n", true, "Colons", "a:b:c"},
      {"Bad Name: x\r\n", false, "Bad Name", nullptr},
      {"Space-Before-Colon : x\r\n", false, "Space-Before-Colon", nullptr},
      {": no name\r\n", false, "", nullptr},
      {"no colon at all\r\n", false, "no colon at all", nullptr},
      {"\r\n", false, "", nullptr},
      {"HTTP/1.1 200 OK\r\n", false, "HTTP/1.1 200 OK", nullptr},
      {"Smuggle: a\rInjected: b\r\n", false, "Smuggle", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HTTP_Headers h;
    EXPECT_EQ(h.parse_line(c.line, std::strlen(c.line)), c.accepted);
    // A refused line must leave the collection empty and the name unfindable.
    if (c.value == nullptr) {
      EXPECT_TRUE(h.empty());
      EXPECT_EQ(h.get(c.name, true), nullptr);
    } else {
      // ASSERT first so that a missing field stops the row before STREQ is handed a null pointer.
      ASSERT_NE(h.get(c.name, true), nullptr);
      EXPECT_STREQ(h.get(c.name, true), c.value);
    }
  }

  HTTP_Headers nul;
  // The length excludes only the array's terminator, so parse_line sees the NUL inside the value
  // and is expected to refuse the whole line.
  const char with_nul[] = "X-Key: ab\0cd\r\n";
  EXPECT_FALSE(nul.parse_line(with_nul, sizeof with_nul - 1));
  EXPECT_TRUE(nul.empty());
}

TEST(HTTP_Headers, folds_repeated_fields_and_continuation_lines)
{
  HTTP_Headers h;
  // Connection appears twice under different case and must fold into one entry. Set-Cookie repeats
  // stay separate entries, and the indented last line continues Warning.
  for (const char* line : {"Connection: keep-alive\r\n", "Set-Cookie: a=1\r\n", "connection: close\r\n",
                           "Set-Cookie: b=2\r\n", "Warning: 199 first\r\n", "  part two\r\n"})
    EXPECT_TRUE(h.parse_line(line, std::strlen(line))) << line;
  // Folded values are joined with ", " in arrival order.
  EXPECT_STREQ(h.get(HTTP_HEAD_CONNECTION, true), "keep-alive, close");
  // A continuation line loses its leading blanks and is joined to the previous value with one
  // blank.
  EXPECT_STREQ(h.get("Warning", true), "199 first part two");
  ASSERT_EQ(h.size(), 4u);  // Connection, two Set-Cookie, Warning
  // operator[] indexes entries in first-arrival order: Connection at 0, then the two Set-Cookie
  // entries at 1 and 2.
  EXPECT_EQ(h[1].value, "a=1");
  EXPECT_EQ(h[2].value, "b=2");

  HTTP_Headers lone;
  EXPECT_FALSE(lone.parse_line(" orphan\r\n", 9));  // nothing to continue
}

TEST(HTTP_Headers, put_replaces_in_place_removes_on_null_and_refuses_injection)
{
  HTTP_Headers h;
  EXPECT_EQ(h.put("Accept", "application/json", true), 0);
  EXPECT_EQ(h.put(HTTP_HEAD_X_AUTH_TOKEN, "t1", true), 0);
  // add appends a second Accept. The next put, with true and another case, is expected to replace
  // the first in place and drop the added one. to_string then shows a single Accept, spelled as
  // first stored, ahead of X-Auth-Token.
  EXPECT_EQ(h.add("Accept", "text/plain"), 0);
  EXPECT_EQ(h.put("ACCEPT", "application/json;version=8.0", true), 0);
  EXPECT_EQ(h.to_string(), "Accept: application/json;version=8.0\r\nX-Auth-Token: t1\r\n");
  EXPECT_EQ(h.put("accept", "x", false), 0);  // exact-case lookup: a new field
  // Three entries: Accept, X-Auth-Token and the new lowercase "accept".
  EXPECT_EQ(h.size(), 3u);

  // A value with CR or LF, a name with a blank and the out-of-range id HTTP_HEAD_COUNT each return
  // -1 and store nothing. The token read back afterwards is still t1.
  EXPECT_EQ(h.put("X-Auth-Token", "t2\r\nX-Admin: 1", true), -1);
  EXPECT_EQ(h.put("X-Auth-Token", "t2\n", true), -1);
  EXPECT_EQ(h.put("Bad Name", "v", true), -1);
  EXPECT_EQ(h.put(HTTP_HEAD_COUNT, "v", true), -1);
  EXPECT_EQ(h.add("X", "a\rb"), -1);
  EXPECT_STREQ(h.get(HTTP_HEAD_X_AUTH_TOKEN, true), "t1");

  // A null value removes the field and still returns 0.
  EXPECT_EQ(h.put(HTTP_HEAD_X_AUTH_TOKEN, nullptr, true), 0);
  EXPECT_EQ(h.get(HTTP_HEAD_X_AUTH_TOKEN, true), nullptr);
}

TEST(HTTP_Headers, identifiers_name_the_headers_the_clients_use)
{
  // Ids map to canonical names, and a second argument of 1 gives the lowercase spelling. Ids below
  // 0 or equal to HTTP_HEAD_COUNT give null.
  EXPECT_STREQ(http_head_string(8, 0), "Connection");
  EXPECT_STREQ(http_head_string(12, 0), "Content-Length");
  EXPECT_STREQ(http_head_string(16, 0), "Content-Type");
  EXPECT_STREQ(http_head_string(41, 0), "Transfer-Encoding");
  EXPECT_STREQ(http_head_string(49, 0), "X-Access-Key");
  EXPECT_STREQ(http_head_string(49, 1), "x-access-key");
  EXPECT_EQ(http_head_string(-1, 0), nullptr);
  EXPECT_EQ(http_head_string(HTTP_HEAD_COUNT, 0), nullptr);
}

TEST(HTTP_Header_Values, tokens_match_whole_and_case_insensitively)
{
  struct Case {
    const char* value;
    const char* token;
    bool match;
  };
  // The value is split at the given ',' and each token trimmed of blanks and tabs. A token must
  // equal the wanted one entirely, ignoring case, so "closed" and "not-close" miss. Empty values
  // and empty tokens match nothing.
  const std::vector<Case> cases = {
      {"close", "close", true},
      {"Keep-Alive, Close", "close", true},
      {" keep-alive ,\tupgrade ", "Upgrade", true},
      {"closed", "close", false},
      {"not-close", "close", false},
      {"keep-alive", "close", false},
      {"", "close", false},
      {",,", "close", false},
      {"gzip, chunked", "chunked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " / " << c.token);
    EXPECT_EQ(http_header_value_match(c.value, c.token, ','), c.match);
  }
  // A null value matches nothing rather than being read.
  EXPECT_FALSE(http_header_value_match(nullptr, "close", ','));
}

TEST(HTTP_Response, content_length_is_one_complete_non_negative_number)
{
  struct Case {
    const char* value;
    unsigned long long length;
  };
  // Only decimal digits, with optional surrounding blanks and fitting in 64 bits, form a length. A
  // sign, a suffix, a list, hex or an empty value all read as 0, the same as no header.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1234", 1234},
      {" 42 ", 42},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},  // one past the largest
      {"-1", 0},
      {"+5", 0},
      {"12abc", 0},
      {"5, 5", 0},
      {"0x10", 0},
      {"", 0},
      {"  ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HTTP_Response r;
    ASSERT_EQ(r.headers().put("Content-Length", c.value, true), 0);
    EXPECT_EQ(r.content_length(), c.length);
    const CGI_Response& base = r;  // the client reads it through the base
    EXPECT_EQ(base.content_length(), c.length);
  }

  HTTP_Response r;
  EXPECT_EQ(r.content_length(), 0u);
  // 1<<40 is 1099511627776. The setter writes it as the decimal Content-Length text, and the
  // getter parses it back.
  r.content_length(1ULL << 40);
  EXPECT_STREQ(r.headers().get(HTTP_HEAD_CONTENT_LENGTH, true), "1099511627776");
  EXPECT_EQ(r.content_length(), 1ULL << 40);

  // Two received Content-Length fields fold into "5, 7": no length to trust.
  HTTP_Response twice;
  for (const char* line : {"Content-Length: 5\r\n", "Content-Length: 7\r\n"})
    twice.headers().parse_line(line, std::strlen(line));
  EXPECT_EQ(twice.content_length(), 0u);
}

TEST(HTTP_Response, keep_alive_follows_connection_tokens_then_the_version)
{
  struct Case {
    const char* connection;  // null: no header
    int minor_version;
    bool keep_alive;
  };
  // Rows show the order: a "close" token wins, then a "keep-alive" token. With neither, the
  // version decides: 1.1 keeps alive, 1.0 does not. "closed" is not the close token, so 1.1 still
  // keeps alive.
  const std::vector<Case> cases = {
      {nullptr, 1, true},
      {nullptr, 0, false},
      {"keep-alive, close", 1, false},
      {"Keep-Alive", 0, true},
      {"close", 1, false},
      {"upgrade", 0, false},
      {"closed", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.connection ? c.connection : "(none)") << " 1."
                                    << c.minor_version);
    HTTP_Response r;
    r.minor_version(c.minor_version);
    if (c.connection != nullptr)
      r.headers().put(HTTP_HEAD_CONNECTION, c.connection, true);
    EXPECT_EQ(r.keep_alive(), c.keep_alive);
  }

  HTTP_Response r;
  // A new response defaults to minor version 1, i.e. HTTP/1.1.
  EXPECT_EQ(r.minor_version(), 1);
  // The setter replaces Connection, with "close" for false and "Keep-Alive" for true.
  r.keep_alive(false);
  EXPECT_STREQ(r.headers().get(HTTP_HEAD_CONNECTION, true), "close");
  r.keep_alive(true);
  EXPECT_STREQ(r.headers().get(HTTP_HEAD_CONNECTION, true), "Keep-Alive");
}

TEST(HTTP_Response, chunked_is_a_transfer_coding_token_in_any_case)
{
  // Matched as a whole token in a list and in any case, so "gzip, chunked" counts and "chunkedx"
  // does not.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"chunked", true}, {"Chunked", true}, {"gzip, chunked", true}, {" CHUNKED ", true},
      {"chunkedx", false}, {"identity", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    HTTP_Response r;
    r.headers().put(HTTP_HEAD_TRANSFER_ENCODING, c.first, true);
    EXPECT_EQ(r.chunked_transfer_encoding(), c.second);
  }
  HTTP_Response r;
  EXPECT_FALSE(r.chunked_transfer_encoding());
  // Setting true writes "chunked". Setting false removes the header, so the lookup gives null.
  r.chunked_transfer_encoding(true);
  EXPECT_STREQ(r.headers().get(HTTP_HEAD_TRANSFER_ENCODING, true), "chunked");
  r.chunked_transfer_encoding(false);
  EXPECT_EQ(r.headers().get(HTTP_HEAD_TRANSFER_ENCODING, true), nullptr);

  // Content type round-trips through the same header storage.
  r.content_type("application/json");
  EXPECT_STREQ(r.content_type(), "application/json");
}

TEST(CGI_Response, writes_its_head_as_one_buffer)
{
  // The constructor argument picks the first line: 1 writes an HTTP status line, and 0 (below)
  // writes a CGI "Status:" line.
  CGI_Response r(1);
  r.status(404);
  r.content_type("text/plain");
  r.content_length(3);
  iovec iov[1];
  // Status line, headers and the blank line all go out in one iovec. With room for zero entries,
  // to_iovec returns -1.
  ASSERT_EQ(r.iovec_count(), 1);
  ASSERT_EQ(r.to_iovec(iov, 1), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(r.to_iovec(iov, 0), -1);

  CGI_Response cgi(0);
  // Only the reason phrase changes; the status stays at its default 200.
  cgi.reason("Fine");
  ASSERT_EQ(cgi.to_iovec(iov, 1), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len),
            "Status: 200 Fine\r\n\r\n");
}

} // namespace
