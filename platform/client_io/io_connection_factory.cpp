/*
 * Hands out a newly connected Client_IO_Ex for each pool uuid: the pool is looked up through
 * Pool_Directory once and cached, the options are fitted to it, and the io is connected to the
 * pool's URL.
 */
#include "platform/client_io/io_connection_factory.h"

#include <ace/Log_Msg.h>

IO_Connection_Factory::IO_Connection_Factory() = default;

bool IO_Connection_Factory::init(Options&& options)
{
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces the directory and empties the cache, so later calls use the new options.
  options_ = std::move(options);
  upstream_ = std::make_unique<Pool_Directory>(options_.device_uuid, options_.retry_seconds);
  pools_info_.clear();
  inited_ = true;
  return true;
}

std::unique_ptr<Client_IO_Ex> IO_Connection_Factory::operator()(const std::string& pool_uuid)
{
  Pool_Info info;
  Client_IO_Base::Options opts;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!inited_ || !upstream_)
      return nullptr;
    auto it = pools_info_.find(pool_uuid);
    if (it == pools_info_.end()) {
      // A failed lookup is not cached and is tried again on the next call.
      if (!upstream_->lookup(pool_uuid, info))
        return nullptr;
      it = pools_info_.emplace(pool_uuid, info).first;
    }
    // info and the options are copied under the lock, so fitting and connecting run without
    // holding it.
    info = it->second;
    opts = options_.client_io_opts;
  }
  if (!set_options_by_pool(opts, info))
    return nullptr;
  auto io = std::make_unique<Client_IO_Ex>();
  if (!io->connect(info.url, opts)) {
    ACE_ERROR((LM_ERROR, "Failed to connect to storage pool %s: %s\n", pool_uuid.c_str(),
               io->error_text()));
    return nullptr;
  }
  return io;
}
