#pragma once
// The response object handed to the HTTP client for every call, with typed access to the
// headers that decide how a body is read: Content-Length, Content-Type, Connection and
// Transfer-Encoding.
#include "platform/http/cgi_response.h"
#include "platform/http/http_headers.h"

#include <cstdio>

template <class Base>
class HTTP_Base : public Base {
public:
  HTTP_Base() : Base(1), minor_version_(1) {}
  ~HTTP_Base() override = default;

  // 0 when absent, and when the value is not one complete non-negative number: a reply that
  // says "-1", "12abc" or "5, 7" gives no length to trust.
  unsigned long long content_length() const override
  {
    unsigned long long n = 0;
    return http_parse_content_length(this->headers().get(HTTP_HEAD_CONTENT_LENGTH, true), n) ? n : 0;
  }
  void content_length(unsigned long long n) override
  {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", n);
    this->headers().put(HTTP_HEAD_CONTENT_LENGTH, text, true);
  }

  const char* content_type() const override
  {
    return this->headers().get(HTTP_HEAD_CONTENT_TYPE, true);
  }
  void content_type(const char* type) override
  {
    this->headers().put(HTTP_HEAD_CONTENT_TYPE, type, true);
  }

  // "close" wins over "Keep-Alive"; without either, HTTP/1.1 keeps the connection, 1.0 does not.
  virtual bool keep_alive() const
  {
    const char* const v = this->headers().get(HTTP_HEAD_CONNECTION, true);
    if (v != nullptr && http_header_value_match(v, "close", ','))
      return false;
    if (v != nullptr && http_header_value_match(v, "Keep-Alive", ','))
      return true;
    return minor_version_ > 0;
  }
  virtual void keep_alive(bool b)
  {
    this->headers().put(HTTP_HEAD_CONNECTION, b ? "Keep-Alive" : "close", true);
  }

  // True when "chunked" is one of the codings, in any case ("gzip, Chunked").
  virtual bool chunked_transfer_encoding() const
  {
    return http_header_value_match(this->headers().get(HTTP_HEAD_TRANSFER_ENCODING, true),
                                   "chunked", ',');
  }
  virtual void chunked_transfer_encoding(bool b)
  {
    this->headers().put(HTTP_HEAD_TRANSFER_ENCODING, b ? "chunked" : nullptr, true);
  }

  int minor_version() const { return minor_version_; }
  void minor_version(int v) { minor_version_ = v; }

protected:
  int minor_version_;
};

class HTTP_Response : public HTTP_Base<CGI_Response> {
public:
  HTTP_Response() = default;
  ~HTTP_Response() override = default;
};
