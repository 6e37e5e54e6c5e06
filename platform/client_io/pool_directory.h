#pragma once
// Looks pools up by uuid for a connection factory (the settings of pool_info.h).
#include "platform/client_io/pool_info.h"

#include <cstdint>
#include <string>

class Pool_Directory {
public:
  Pool_Directory(const std::string& device_uuid, std::int32_t retry_seconds)
      : device_uuid_(device_uuid), retry_seconds_(retry_seconds)
  {
  }

  bool lookup(const std::string& pool_uuid, Pool_Info& info) const
  {
    return get_pool_info(pool_uuid, device_uuid_, info, false,
                         retry_seconds_ < 0 ? 0 : static_cast<std::size_t>(retry_seconds_),
                         nullptr, true, nullptr, nullptr, false);
  }

private:
  std::string device_uuid_;
  std::int32_t retry_seconds_;
};
