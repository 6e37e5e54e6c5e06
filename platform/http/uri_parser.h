#pragma once
// Splits an absolute URL ("https://host:7443/service/sites/1?x=1#f") into its parts.
#include <cstdint>
#include <string>

class URI {
public:
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // 0 when the URL names no port.
  uint16_t port() const { return port_; }
  // The path as written (decoded false) or with %xx sequences decoded; "/" when empty.
  std::string path(bool decoded) const;
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }

private:
  friend class URI_Parser;
  std::string scheme_, host_, path_, query_, fragment_;
  uint16_t port_ = 0;
};

class URI_Parser {
public:
  // False (uri untouched) for a text that is not "scheme://host[:port][/path][?query][#fragment]"
  // with a port of at most 65535, or that holds blanks or control bytes.
  static bool parse(const char* text, URI& uri);
};
