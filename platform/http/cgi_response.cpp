/*
 * Builds the head of a CGI response: the status, taken from reason_ or from http_status_reason,
 * then the stored headers and the blank line, handed over as one iovec. nph_ chooses between a
 * full HTTP status line for non-parsed-header output and the CGI Status header.
 */
#include "platform/http/cgi_response.h"

#include <cstdio>

CGI_Response::CGI_Response(int nph) : nph_(nph) {}

CGI_Response::~CGI_Response() = default;

unsigned long long CGI_Response::content_length() const
{
  unsigned long long n = 0;
  // An absent or unparsable Content-Length reads as 0, the same as an explicit 0.
  if (!http_parse_content_length(headers_.get(HTTP_HEAD_CONTENT_LENGTH, true), n))
    return 0;
  return n;
}

void CGI_Response::content_length(unsigned long long n)
{
  char buf[32];
  // 32 bytes hold any unsigned long long, which has at most 20 digits.
  std::snprintf(buf, sizeof buf, "%llu", n);
  headers_.put(HTTP_HEAD_CONTENT_LENGTH, buf, true);
}

const char* CGI_Response::content_type() const
{
  return headers_.get(HTTP_HEAD_CONTENT_TYPE, true);
}

void CGI_Response::content_type(const char* type)
{
  headers_.put(HTTP_HEAD_CONTENT_TYPE, type, true);
}

int CGI_Response::iovec_count() const
{
  return 1;
}

int CGI_Response::to_iovec(iovec* iov, int n)
{
  if (iov == nullptr || n < iovec_count())
    return -1;
  const char* const phrase = reason_.empty() ? http_status_reason(status_) : reason_.c_str();
  // snprintf cuts a longer status line at 127 characters, reason included.
  char line[128];
  if (nph_ != 0)
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status_, phrase);
  else
    std::snprintf(line, sizeof line, "Status: %d %s\r\n", status_, phrase);
  // head_ is a member so the iovec still points to live text after the call, valid until the next
  // to_iovec or destruction. Example: status 404 with no reason and nph 0 gives "Status: 404 Not
  // Found\r\n", then the headers, then "\r\n".
  head_ = line;
  head_ += headers_.to_string();
  head_ += "\r\n";
  iov[0].iov_base = &head_[0];
  iov[0].iov_len = head_.size();
  return 1;
}

const char* http_status_reason(int status)
{
  switch (status) {
  case 100: return "Continue";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 304: return "Not Modified";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 409: return "Conflict";
  case 411: return "Length Required";
  case 413: return "Payload Too Large";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  default: return "Unknown";
  }
}
