#pragma once
// The head of an HTTP response: status and header table. The HTTP client fills one for every
// reply it receives; a server writes one out through to_iovec.
#include "platform/http/http_headers.h"

#include <string>

#include <sys/uio.h>

class CGI_Response {
public:
  // nph 1: the head starts with a full status line ("HTTP/1.1 200 OK"); 0: a CGI "Status:" field.
  explicit CGI_Response(int nph);
  virtual ~CGI_Response();
  CGI_Response(const CGI_Response&) = default;
  CGI_Response& operator=(const CGI_Response&) = default;

  // Content-Length; 0 when absent or not a complete non-negative number.
  virtual unsigned long long content_length() const;
  virtual void content_length(unsigned long long n);
  // Content-Type; null when absent. A null type removes the field.
  virtual const char* content_type() const;
  virtual void content_type(const char* type);

  // The head as one buffer: iovec_count() entries, filled by to_iovec, which returns how many it
  // filled (-1 when `n` is too small). The buffers stay valid until the response changes.
  virtual int iovec_count() const;
  virtual int to_iovec(iovec* iov, int n);

  int status() const { return status_; }
  void status(int code) { status_ = code; }
  // The reason phrase; empty means the standard phrase of the status.
  const std::string& reason() const { return reason_; }
  void reason(const std::string& text) { reason_ = text; }
  int nph() const { return nph_; }

  HTTP_Headers& headers() { return headers_; }
  const HTTP_Headers& headers() const { return headers_; }

private:
  int nph_;
  int status_ = 200;
  std::string reason_;
  HTTP_Headers headers_;
  std::string head_;  // what to_iovec last rendered
};

// The standard reason phrase of a status ("OK", "Not Found"); "Unknown" for others.
const char* http_status_reason(int status);
