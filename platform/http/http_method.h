#pragma once
// Request methods of the HTTP client. The numbers are stable: callers store them.
enum HTTP_Method {
  HTTP_METHOD_UNKNOWN = 0,
  HTTP_METHOD_OPTIONS = 1,
  HTTP_METHOD_HEAD = 2,
  HTTP_METHOD_GET = 3,
  HTTP_METHOD_POST = 4,
  HTTP_METHOD_PUT = 5,
  HTTP_METHOD_DELETE = 6,
  HTTP_METHOD_TRACE = 7,
  HTTP_METHOD_CONNECT = 8,
  HTTP_METHOD_PATCH = 9
};

// "GET", "POST", ...; null for a number outside the enumeration.
const char* http_method_string(int method);
