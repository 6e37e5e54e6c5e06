#pragma once
// The source document of a FusionCompute backup job ("entries", "id", ...), kept whole as
// parsed; its top-level "id" and "name" are also the Job_Source's.
#include "platform/job/job_document.h"
#include "platform/json/json_spirit_value.h"
#include "platform/json/yajl_gen_value.h"

namespace fusioncompute {

class Backup_Source : public Job_Source {
public:
  json_spirit::Value& value() { return value_; }
  const json_spirit::Value& value() const { return value_; }

  void generate(yajl_gen_t* gen) const override { yajl_gen_value(gen, value_); }

private:
  json_spirit::Value value_;
};

} // namespace fusioncompute
