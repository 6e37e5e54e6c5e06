#pragma once
// One HTTP request: method, target (path and query) and header table. After a call the client
// stores in it what came back at the transport level: the status, or the transport error.
#include "platform/http/http_headers.h"
#include "platform/http/http_method.h"

#include <string>

class HTTP_Request {
public:
  // encoded: the URI, query string included, is already URL-encoded and is sent as it is.
  // Otherwise bytes that may not appear in a request target are percent-encoded ('/', '?', '&',
  // '=' and the other reserved characters stay as they are).
  HTTP_Request(HTTP_Method method, const char* uri, bool encoded = false);
  HTTP_Request(HTTP_Method method, const std::string& uri, bool encoded = false);

  HTTP_Method method() const { return method_; }
  void method(HTTP_Method m) { method_ = m; }
  const std::string& uri() const { return uri_; }
  bool encoded() const { return encoded_; }

  // Appends key=value to the query, both URL-encoded ("?" before the first pair, "&" after).
  // A null or empty key appends nothing; a null value appends the key alone.
  void append_query(const char* key, const char* value);

  // The request target as sent; false when the URI does not start with '/' or, given as
  // encoded, holds a byte that no request target may hold (blanks, control bytes, non-ASCII).
  bool target(std::string& out) const;

  HTTP_Headers& headers() { return headers_; }
  const HTTP_Headers& headers() const { return headers_; }

  // Set by the client on every call: the HTTP status of the answer, 0 when none came, and the
  // reason of a transport failure (empty when an answer came).
  int status() const { return status_; }
  void status(int s) { status_ = s; }
  const std::string& error() const { return error_; }
  void error(const std::string& e) { error_ = e; }

private:
  HTTP_Method method_;
  std::string uri_;
  bool encoded_;
  std::string query_;  // pairs added by append_query, already encoded
  HTTP_Headers headers_;
  int status_ = 0;
  std::string error_;
};

// Percent-encodes a query key or value: letters, digits and "-_.~" stay, a blank becomes '+',
// every other byte %xx (lower-case hex).
std::string http_query_encode(const char* text);
