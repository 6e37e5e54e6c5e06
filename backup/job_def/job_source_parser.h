#pragma once
// The parser of a job source: besides the JSON value it sets the source's id and name from the
// top-level "id" and "name" strings of the finished document.
#include "backup/job_def/job_json_parser.h"

#include <string>

template <class T>
class Job_Source_Parser : public Job_JSON_Parser<T> {
public:
  // Taken from the finished document, so that a repeated key counts with its last value, as
  // in the document itself.
  int handle_end_map_i() override
  {
    const int r = Job_JSON_Parser<T>::handle_end_map_i();
    T* const object = this->result_.get();
    if (r != 0 && object != nullptr && this->parser_.levels() == 0 &&
        object->value().type() == json_spirit::obj_type) {
      const json_spirit::Object& top = object->value().get_obj();
      const std::string* const id = json_spirit::object_get_str(top, "id");
      const std::string* const name = json_spirit::object_get_str(top, "name");
      object->id(id != nullptr ? *id : std::string());
      object->name(name != nullptr ? *name : std::string());
    }
    return r;
  }
};
