#include "backup/client_io/client_io_options.h"

#include "platform/host/host_manager.h"
#include "platform/http/http_headers.h"
#include "platform/job/job_definition.h"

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

void set_options_by_job_def(Client_IO_Base::Options& opts, const Job_Definition& def,
                            unsigned channels)
{
  opts.max_seconds_retry = def.max_seconds_retry();
  opts.resumption_buffer_size = def.resumption_buffer_size();
  opts.rate_limits = def.rate_limits();
  opts.rate_limits.set_rate_limits_by_channels(channels);
}
