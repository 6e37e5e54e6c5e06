#pragma once
// Parses one job document into a new T: every event goes to the runtime's JSON parser, and the
// value it builds becomes T's value() once the document's top-level value is complete.
#include "backup/job_def/yajl_parser.h"
#include "platform/json/json_parser.h"

#include <cerrno>
#include <new>
#include <utility>

template <class T>
class Job_JSON_Parser : public YAJL_Parser<T> {
public:
  using pointer = typename YAJL_Parser<T>::pointer;

  Job_JSON_Parser() : result_(new (std::nothrow) T)
  {
    if (result_.get() == nullptr)
      errno = ENOMEM;
  }

  int handle_null_i() override { return took_i(parser_.null()); }
  int handle_boolean_i(bool value) override { return took_i(parser_.boolean(value)); }
  // The runtime's parser takes numbers as text only: the base renders them.
  int handle_integer_i(long long value) override { return YAJL_Handler::handle_integer_i(value); }
  int handle_double_i(double value) override { return YAJL_Handler::handle_double_i(value); }
  int handle_number_i(const char* text, size_t len) override
  {
    return took_i(parser_.number(text, len));
  }
  int handle_string_i(const char* text, size_t len) override
  {
    return took_i(parser_.string(text, len));
  }
  int handle_start_map_i() override { return took_i(parser_.start_map()); }
  int handle_map_key_i(const char* key, size_t len) override
  {
    return took_i(parser_.map_key(key, len));
  }
  int handle_end_map_i() override { return took_i(parser_.end_map()); }
  int handle_start_array_i() override { return took_i(parser_.start_array()); }
  int handle_end_array_i() override { return took_i(parser_.end_array()); }

  pointer result() override { return result_; }

protected:
  pointer result_;
  JSON_Parser parser_;

private:
  // The parser's answer as the handler's; hands the finished value to the T.
  int took_i(bool accepted)
  {
    if (!accepted)
      return 0;
    T* const object = result_.get();
    if (object != nullptr && parser_.levels() == 0)
      object->value() = std::move(parser_.result());
    return 1;
  }
};
