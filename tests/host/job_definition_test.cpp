// Job definitions loaded from JSON: fields, refused documents, and the source and options
// documents parsed by the application's parsers.
#include "backup/job_def/job_json_parser.h"
#include "backup/job_def/job_source_parser.h"
#include "backup/job_def/object_creator_impl_t.h"
#include "platform/job/job_definition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace {

// Checks load_job_definition, which reads a job definition from JSON text
// (load_job_definition_file from a path) and hands its "source" and "options" objects to parsers
// chosen by a lookup callback for the definition's application and type. Doc_Options and
// Doc_Source keep the parsed document as a json_spirit value and generate nothing, so the tests
// can compare what the parsers built; the two creators below make them through Job_JSON_Parser and
// Job_Source_Parser. lookup offers these creators only for FusionCompute backup jobs and answers
// false for anything else.
struct Doc_Options : Job_Options {
  json_spirit::Value& value() { return value_; }
  int generate(yajl_gen_t*) override { return 0; }
  json_spirit::Value value_;
};

struct Doc_Source : Job_Source {
  json_spirit::Value& value() { return value_; }
  void generate(yajl_gen_t*) const override {}
  json_spirit::Value value_;
};

using Base = Object_Creator_T<YAJL_Handler>;
Object_Creator_Impl_T<Base, Job_JSON_Parser<Doc_Options>> options_creator;
Object_Creator_Impl_T<Base, Job_Source_Parser<Doc_Source>> source_creator;

// Returning false tells the loader no parsers exist, which makes a definition carrying a source or
// options document fail, as the "Other" application and the restore-with-source cases show.
bool lookup(const std::string& app, Job_Definition_Type type, Base*& options, Base*& source)
{
  if (app != "FusionCompute" || type != JOB_DEFINITION_BACKUP)
    return false;
  options = &options_creator;
  source = &source_creator;
  return true;
}

TEST(Job_Definition, LoadsEveryField)
{
  const std::string text = R"({
    "id": "def-1", "uid": "0f8fad5b-d9cb-469f-a165-70867728950e", "name": "nightly",
    "type": "backup", "subtype": "incremental", "host_id": "host-9", "agent": "agent-1",
    "target": {"id": "pool-1", "device_id": "dev-1", "name": "pool one"},
    "schedule": {"type": 7}, "max_seconds_retry": 30, "resumption_buffer_size": 4096,
    "rate_limits": {"dest_rate_limits": [{"start_time": 0, "end_time": 3600,
                                          "max_bytes_per_second": 1000}]},
    "precondition": "true", "pre_action": "echo pre", "post_action": "echo post",
    "ignore_pre_action_failure": true, "ignore_post_action_failure": false,
    "run_post_action_always": true,
    "source": {"id": "src-1", "name": "vms", "entries": [{"type": "VirtualMachine"}]},
    "options": {"channels": 4}
  })";
  Job_Definition_var def;
  std::string error;
  // The text names no application, yet application() is FusionCompute and the lookup accepted it;
  // type "backup" given as a string maps to JOB_DEFINITION_BACKUP, and schedule type 7 to
  // TYPE_ONDEMAND.
  ASSERT_EQ(load_job_definition(text, lookup, def, error), 0) << error;
  EXPECT_EQ(def->id(), "def-1");
  EXPECT_EQ(def->uid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(def->name(), "nightly");
  EXPECT_EQ(def->type(), JOB_DEFINITION_BACKUP);
  EXPECT_EQ(def->subtype(), JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  EXPECT_EQ(def->application(), "FusionCompute");
  EXPECT_EQ(def->host_id(), "host-9");
  EXPECT_EQ(def->agent(), "agent-1");
  EXPECT_EQ(def->target().id(), "pool-1");
  EXPECT_EQ(def->target().device_id(), "dev-1");
  ASSERT_TRUE(def->schedule);
  EXPECT_EQ(def->schedule->type(), Job_Schedule::TYPE_ONDEMAND);
  EXPECT_EQ(def->max_seconds_retry(), 30u);
  EXPECT_EQ(def->resumption_buffer_size(), 4096u);
  ASSERT_EQ(def->rate_limits().dest_rate_limits.size(), 1u);
  EXPECT_EQ(def->rate_limits().dest_rate_limits[0].max_bytes_per_second, 1000u);
  EXPECT_EQ(def->pre_action(), "echo pre");
  EXPECT_TRUE(def->ignore_pre_action_failure());
  EXPECT_TRUE(def->run_post_action_always());
  auto src = std::dynamic_pointer_cast<Doc_Source>(def->source);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->id(), "src-1");
  EXPECT_EQ(src->name(), "vms");
  auto opts = std::dynamic_pointer_cast<Doc_Options>(def->options);
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->value(), (json_spirit::Value(json_spirit::Object{{"channels", 4}})));
}

TEST(Job_Definition, DefaultsOfAMinimalDefinition)
{
  Job_Definition_var def;
  std::string error;
  // A null lookup is enough when the definition carries no source or options; numeric type 2 reads
  // as a restore job, and the name falls back to the id "d".
  ASSERT_EQ(load_job_definition(R"({"id":"d","type":2})", nullptr, def, error), 0) << error;
  EXPECT_EQ(def->type(), JOB_DEFINITION_RESTORE);
  EXPECT_EQ(def->name(), "d");
  EXPECT_EQ(def->subtype(), JOB_DEFINITION_SUBTYPE_NONE);
  EXPECT_EQ(def->max_seconds_retry(), Job_Definition::DEFAULT_MAX_SECONDS_RETRY);
  EXPECT_FALSE(def->schedule);
  EXPECT_FALSE(def->source);
  EXPECT_FALSE(def->options);
}

TEST(Job_Definition, RefusesBadDefinitions)
{
  // The cases cover an id that is missing, empty or holds a path separator, a missing or unknown
  // type, fields of the wrong JSON kind, a negative retry count and an empty schedule; each must
  // fail with a message and leave def empty.
  const char* const bad[] = {
      "not json",
      "[]",
      R"({"type":1})",
      R"({"id":"","type":1})",
      R"({"id":"../up","type":1})",
      R"({"id":"a/b","type":1})",
      R"({"id":"d"})",
      R"({"id":"d","type":"weekly"})",
      R"({"id":"d","type":-1})",
      R"({"id":"d","type":1,"subtype":"partial"})",
      R"({"id":"d","type":1,"uid":5})",
      R"({"id":"d","type":1,"target":"pool"})",
      R"({"id":"d","type":1,"target":{"id":3}})",
      R"({"id":"d","type":1,"schedule":{}})",
      R"({"id":"d","type":1,"max_seconds_retry":-1})",
      R"({"id":"d","type":1,"run_post_action_always":"yes"})",
      R"({"id":"d","type":1,"rate_limits":{"dest_rate_limits":5}})",
      // Documents: no parsers for the application or type, or a document that does not parse.
      R"({"id":"d","type":1,"application":"Other","options":{}})",
      R"({"id":"d","type":2,"source":{}})",
      R"({"id":"d","type":1,"source":{"id":"x"},"options":{"a":[)",
      // Documents of another JSON kind never reach the parsers.
      R"({"id":"d","type":1,"source":5,"options":{}})",
      R"({"id":"d","type":1,"source":"src-1","options":{}})",
      R"({"id":"d","type":1,"source":{"id":"x"},"options":[]})",
      R"({"id":"d","type":1,"source":{"id":"x"},"options":null})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Job_Definition_var def;
    std::string error;
    EXPECT_EQ(load_job_definition(text, lookup, def, error), -1);
    EXPECT_FALSE(error.empty());
    // def stays empty on each of these failures, so no half-built definition reaches the caller.
    EXPECT_FALSE(def);
  }
  Job_Definition_var def;
  std::string error;
  EXPECT_EQ(load_job_definition_file("/nonexistent/definition.json", lookup, def, error), -1);
  // The error for an unreadable file carries its path.
  EXPECT_NE(error.find("/nonexistent/definition.json"), std::string::npos);
}

// A file that an editor began with a UTF-8 byte-order mark loads like one without it.
TEST(Job_Definition, AcceptsAByteOrderMarkAtTheStartOfAFile)
{
  char path[] = "/tmp/fc-definition-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // std::ofstream truncates the file made by mkstemp, which was closed first, so it holds just the
  // mark and the text.
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << R"({"id":"bom","type":1,"source":{"id":"s"}})";
  Job_Definition_var def;
  std::string error;
  EXPECT_EQ(load_job_definition_file(path, lookup, def, error), 0) << error;
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id(), "bom");
  // Only at the start: a mark inside the text is still refused.
  std::ofstream(path, std::ios::binary) << R"({"id":"bom",)" << "\xEF\xBB\xBF" << R"("type":1})";
  EXPECT_EQ(load_job_definition_file(path, lookup, def, error), -1);
  ::unlink(path);
}

} // namespace
