#pragma once
// The parser of a job source: besides the JSON value it sets the source's id and name from the
// top-level "id" and "name" strings.
#include "backup/job_def/job_json_parser.h"

#include <string>

template <class T>
class Job_Source_Parser : public Job_JSON_Parser<T> {
public:
  int handle_string_i(const char* val, size_t len) override
  {
    T* const object = this->result_.get();
    if (object != nullptr && this->parser_.levels() == 1) {
      const std::string& key = this->parser_.key();
      if (key == "id")
        object->id(std::string(val, len));
      else if (key == "name")
        object->name(std::string(val, len));
    }
    return Job_JSON_Parser<T>::handle_string_i(val, len);
  }
};
