#include "backup/client_io/client_io_options.h"

#include "platform/host/host_manager.h"
#include "platform/http/http_headers.h"
#include "platform/job/job_definition.h"
#include "platform/job/uuid.h"

void set_http_head_to_options(Client_IO_Base::Options& opts, int head, const std::string& value)
{
  const char* const name = http_head_string(head, 0);
  if (name != nullptr)
    opts.set_extra_option(name, value);
}

void set_access_key_to_options(Client_IO_Base::Options& opts, const std::string& access_key)
{
  set_http_head_to_options(opts, HTTP_HEAD_X_ACCESS_KEY, access_key);
}

void set_options_by_host(Client_IO_Base::Options& opts)
{
  const Host_Manager* const host = Host_Manager::instance();
  set_access_key_to_options(opts, host->on_backupd() ? host->node_access_key() : host->access_key());
}

void set_options_by_job_def(Client_IO_Base::Options& opts, const Job_Definition& def)
{
  opts.max_seconds_retry = def.max_seconds_retry();
  opts.resumption_buffer_size = def.resumption_buffer_size();
  // Whole limits: every stream of the job, in every servant, draws on one budget per
  // direction, named by the job and tagged with this run.
  opts.rate_limits = def.rate_limits();
  opts.rate_budget = def.id();
  unsigned char run[16];
  uuid_binary(run);
  opts.rate_budget_run = uuid_binary_to_string(run);
}
