#pragma once
// The options document of a FusionCompute restore job, kept whole as parsed.
#include "platform/job/job_document.h"
#include "platform/json/json_spirit_value.h"
#include "platform/json/yajl_gen_value.h"

namespace fusioncompute {

class Restore_Options : public Job_Options {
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

} // namespace fusioncompute
