#pragma once
// A job definition: what a job runs (its type, target, source and options documents, scripts
// and flags). The host loads one from a JSON file (see docs/host.md); tests build them in code
// through the setters.
#include "platform/client_io/client_io_base.h"
#include "platform/job/job_document.h"
#include "platform/job/job_types.h"
#include "platform/job/object_creator.h"

#include <functional>
#include <memory>
#include <string>

// Where a job writes: the storage pool and the device that serves it.
class Job_Target {
public:
  const std::string& id() const { return id_; }
  void id(const std::string& v) { id_ = v; }
  const std::string& device_id() const { return device_id_; }
  void device_id(const std::string& v) { device_id_ = v; }
  const std::string& name() const { return name_; }
  void name(const std::string& v) { name_ = v; }

private:
  std::string id_;
  std::string device_id_;
  std::string name_;
};

class Job_Schedule {
public:
  enum Type { TYPE_NONE = 0, TYPE_ONDEMAND = 7 };

  explicit Job_Schedule(int type = TYPE_NONE) : type_(type) {}
  int type() const { return type_; }

private:
  int type_;
};

class Job_Definition {
public:
  static constexpr unsigned DEFAULT_MAX_SECONDS_RETRY = 600;

  // Both may be null; the executors check before use.
  std::shared_ptr<Job_Schedule> schedule;
  Job_Source_var source;
  Job_Options_var options;

  const std::string& id() const { return id_; }
  void id(const std::string& v) { id_ = v; }
  const std::string& uid() const { return uid_; }
  void uid(const std::string& v) { uid_ = v; }
  const std::string& name() const { return name_; }
  void name(const std::string& v) { name_ = v; }
  Job_Definition_Type type() const { return type_; }
  void type(Job_Definition_Type v) { type_ = v; }
  Job_Definition_Subtype subtype() const { return subtype_; }
  void subtype(Job_Definition_Subtype v) { subtype_ = v; }
  // The plug-in application whose parsers and job creator serve this definition.
  const std::string& application() const { return application_; }
  void application(const std::string& v) { application_ = v; }
  const std::string& host_id() const { return host_id_; }
  void host_id(const std::string& v) { host_id_ = v; }
  const std::string& agent() const { return agent_; }
  void agent(const std::string& v) { agent_ = v; }
  const Job_Target& target() const { return target_; }
  Job_Target& target() { return target_; }
  unsigned max_seconds_retry() const { return max_seconds_retry_; }
  void max_seconds_retry(unsigned v) { max_seconds_retry_ = v; }
  unsigned resumption_buffer_size() const { return resumption_buffer_size_; }
  void resumption_buffer_size(unsigned v) { resumption_buffer_size_ = v; }
  // Bandwidth limits of the job's image transfers.
  const Rate_Limits& rate_limits() const { return rate_limits_; }
  Rate_Limits& rate_limits() { return rate_limits_; }

  // Script texts run around the job; empty means none.
  const std::string& precondition() const { return precondition_; }
  void precondition(const std::string& v) { precondition_ = v; }
  const std::string& pre_action() const { return pre_action_; }
  void pre_action(const std::string& v) { pre_action_ = v; }
  const std::string& post_action() const { return post_action_; }
  void post_action(const std::string& v) { post_action_ = v; }
  bool ignore_pre_action_failure() const { return ignore_pre_action_failure_; }
  void ignore_pre_action_failure(bool v) { ignore_pre_action_failure_ = v; }
  bool ignore_post_action_failure() const { return ignore_post_action_failure_; }
  void ignore_post_action_failure(bool v) { ignore_post_action_failure_ = v; }
  bool run_post_action_always() const { return run_post_action_always_; }
  void run_post_action_always(bool v) { run_post_action_always_ = v; }

private:
  std::string id_;
  std::string uid_;
  std::string name_;
  Job_Definition_Type type_ = JOB_DEFINITION_NONE;
  Job_Definition_Subtype subtype_ = JOB_DEFINITION_SUBTYPE_NONE;
  std::string application_ = "FusionCompute";
  std::string host_id_;
  std::string agent_;
  Job_Target target_;
  unsigned max_seconds_retry_ = DEFAULT_MAX_SECONDS_RETRY;
  unsigned resumption_buffer_size_ = 0;
  Rate_Limits rate_limits_;
  std::string precondition_;
  std::string pre_action_;
  std::string post_action_;
  bool ignore_pre_action_failure_ = false;
  bool ignore_post_action_failure_ = false;
  bool run_post_action_always_ = false;
};

using Job_Definition_var = std::shared_ptr<Job_Definition>;

// The parsers of a definition's documents: the options and the source creator for an
// application and a job type; false when the host has none.
using Job_Parser_Lookup = std::function<bool(const std::string& application,
                                             Job_Definition_Type type,
                                             Object_Creator_T<YAJL_Handler>*& options_creator,
                                             Object_Creator_T<YAJL_Handler>*& source_creator)>;

// Loads a definition from JSON text; its "source" and "options" members, when present, are
// parsed by the parsers `lookup` names. 0 on success; -1 with the reason in `error`.
int load_job_definition(const std::string& text, const Job_Parser_Lookup& lookup,
                        Job_Definition_var& out, std::string& error);
int load_job_definition_file(const std::string& path, const Job_Parser_Lookup& lookup,
                             Job_Definition_var& out, std::string& error);
