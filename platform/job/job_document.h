#pragma once
// A job's options and source: JSON documents that a plug-in's parser turns into objects of its
// own types, derived from these. The host keeps them on the job definition; the plug-in's
// executors read them back as their own types.
#include <memory>
#include <string>

struct yajl_gen_t;

class Job_Options {
public:
  Job_Options() = default;
  virtual ~Job_Options();
  Job_Options(const Job_Options&) = delete;
  Job_Options& operator=(const Job_Options&) = delete;

  // Writes the options as JSON through the generator; 0 on success.
  virtual int generate(yajl_gen_t* gen) = 0;
};

class Job_Source {
public:
  Job_Source() = default;
  virtual ~Job_Source();
  Job_Source(const Job_Source&) = delete;
  Job_Source& operator=(const Job_Source&) = delete;

  // Writes the source as JSON through the generator.
  virtual void generate(yajl_gen_t* gen) const = 0;

  const std::string& id() const { return id_; }
  void id(const std::string& v) { id_ = v; }
  const std::string& name() const { return name_; }
  void name(const std::string& v) { name_ = v; }

private:
  std::string id_;
  std::string name_;
};

using Job_Options_var = std::shared_ptr<Job_Options>;
using Job_Source_var = std::shared_ptr<Job_Source>;

// Implemented by every parser of a job document beside YAJL_Handler, so that the host can take
// the object a parse made without knowing the plug-in's type. Each answer shares ownership with
// the parser's own reference; it is empty for a document of the other kind, or when the object
// could not be made.
class Job_Document_Product {
public:
  virtual ~Job_Document_Product();
  virtual Job_Options_var job_options() = 0;
  virtual Job_Source_var job_source() = 0;
};
