#pragma once
// A job's options or source document kept whole as parsed, as a JSON value: what the backup and
// the restore job's documents are (each its own type, so that each job's parser makes its own).
#include "platform/job/job_document.h"
#include "platform/json/json_spirit_value.h"
#include "platform/json/yajl_gen_value.h"

namespace fusioncompute {

class JSON_Job_Options : public Job_Options {
public:
  json_spirit::Value& value() { return value_; }
  const json_spirit::Value& value() const { return value_; }

  int generate(yajl_gen_t* gen) override
  {
    yajl_gen_value(gen, value_);
    return 0;
  }

private:
  json_spirit::Value value_;
};

// Its top-level "id" and "name" are also the Job_Source's.
class JSON_Job_Source : public Job_Source {
public:
  json_spirit::Value& value() { return value_; }
  const json_spirit::Value& value() const { return value_; }

  void generate(yajl_gen_t* gen) const override { yajl_gen_value(gen, value_); }

private:
  json_spirit::Value value_;
};

} // namespace fusioncompute
