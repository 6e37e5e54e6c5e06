// Request targets and URL parsing: the texts that reach the wire.
#include "platform/http/http_request.h"
#include "platform/http/uri_parser.h"

#include <gtest/gtest.h>

namespace {

TEST(HTTP_Request, target_encoding)
{
  struct Case {
    const char* uri;
    bool encoded;
    bool ok;
    const char* target;
  };
  // Unencoded input has a space, '%', quote, '<', '>', CR, LF and non-ASCII bytes percent-escaped
  // in lowercase hex; already-encoded input passes unchanged but is refused if it holds a space or
  // CR LF; relative and empty URIs are refused.
  const Case cases[] = {
      {"/service/sites/1/vms?offset=0&limit=50", false, true, "/service/sites/1/vms?offset=0&limit=50"},
      {"/a b/%x\"<>", false, true, "/a%20b/%25x%22%3c%3e"},
      {"/v\xe4", false, true, "/v%e4"},
      {"/q?scope=urn%3asites%3a1", true, true, "/q?scope=urn%3asites%3a1"},
      {"/a b", true, false, ""},
      {"/a\r\nX-Evil: 1", true, false, ""},
      {"/a\r\nX-Evil: 1", false, true, "/a%0d%0aX-Evil:%201"},
      {"relative", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    HTTP_Request req(HTTP_METHOD_GET, c.uri, c.encoded);
    std::string t;
    EXPECT_EQ(req.target(t), c.ok) << c.uri;
    if (c.ok) {
      // The target is compared only when target() succeeded.
      EXPECT_EQ(t, c.target) << c.uri;
    }
  }
}

TEST(HTTP_Request, append_query_encodes_keys_and_values)
{
  HTTP_Request req(HTTP_METHOD_GET, "/k7/r/fusioncompute/storage");
  // In the value, '/', '&' and '=' are percent-escaped and the space becomes '+': "a/b c&d=e"
  // gives "a%2fb+c%26d%3de".
  req.append_query("host_uuid", "a/b c&d=e");
  // A null value appends the bare key "flag" with no '='.
  req.append_query("flag", nullptr);
  // An empty key adds nothing, as the expected target shows.
  req.append_query("", "ignored");
  std::string t;
  ASSERT_TRUE(req.target(t));
  EXPECT_EQ(t, "/k7/r/fusioncompute/storage?host_uuid=a%2fb+c%26d%3de&flag");

  HTTP_Request with_query(HTTP_METHOD_GET, "/x?a=1");
  // A URI that already has a query gets '&' rather than a second '?'.
  with_query.append_query("b", "2");
  ASSERT_TRUE(with_query.target(t));
  EXPECT_EQ(t, "/x?a=1&b=2");
}

TEST(URI_Parser, parts_of_urls)
{
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
  };
  // An absent port reads as 0, the fragment is dropped, userinfo is removed and an empty path
  // becomes "/", IPv6 brackets are stripped, and ports above 65535, non-digit ports, relative
  // URLs, empty hosts and raw spaces are refused.
  const Case cases[] = {
      {"https://vrm.local:7443/service/sites/1/clusters/2", true, "https", "vrm.local", 7443,
       "/service/sites/1/clusters/2", ""},
      {"http://10.0.0.1/service/sites/A%20B?x=1#frag", true, "http", "10.0.0.1", 0, "/service/sites/A%20B", "x=1"},
      {"https://user:pw@host", true, "https", "host", 0, "/", ""},
      {"https://[fe80::1]:8443/p", true, "https", "fe80::1", 8443, "/p", ""},
      {"https://host:65536/p", false, "", "", 0, "", ""},
      {"https://host:7x/p", false, "", "", 0, "", ""},
      {"/service/sites/1", false, "", "", 0, "", ""},
      {"https:///path", false, "", "", 0, "", ""},
      {"https://host/a b", false, "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    URI u;
    ASSERT_EQ(URI_Parser::parse(c.text, u), c.ok) << c.text;
    if (!c.ok)
      continue;
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(false), c.path);
    EXPECT_EQ(u.query(), c.query);
  }
  URI u;
  ASSERT_TRUE(URI_Parser::parse("http://h/service/sites/A%20B%2", u));
  // path(true) decodes "%20" to a space and leaves the incomplete "%2" as it is.
  EXPECT_EQ(u.path(true), "/service/sites/A B%2");
  EXPECT_FALSE(URI_Parser::parse(nullptr, u));
}

} // namespace
