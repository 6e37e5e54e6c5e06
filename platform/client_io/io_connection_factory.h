#pragma once
// Opens client IO connections to storage pools by pool uuid, for restores: each call gives a
// new Client_IO_Ex connected to the pool's folder, ready to open images by their paths in the
// pool. Pool information is fetched once per pool and kept. Calls may come from many threads.
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/pool_directory.h"
#include "platform/client_io/pool_info.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class IO_Connection_Factory {
public:
  struct Options {
    Options();

    bool is_restore;
    bool ssl;
    std::uint16_t port;
    std::int32_t retry_seconds;
    std::string host;
    std::string access_key;
    std::string device_uuid;
    Client_IO_Base::Options client_io_opts;
  };

  IO_Connection_Factory();
  ~IO_Connection_Factory() = default;
  IO_Connection_Factory(const IO_Connection_Factory&) = delete;
  IO_Connection_Factory& operator=(const IO_Connection_Factory&) = delete;

  bool init(Options&& options);
  explicit operator bool() const { return inited_; }

  // A connected client IO for the pool; empty (after a log line) on failure.
  std::unique_ptr<Client_IO_Ex> operator()(const std::string& pool_uuid);

private:
  bool inited_ = false;
  Options options_;
  std::unique_ptr<Pool_Directory> upstream_;
  std::map<std::string, Pool_Info> pools_info_;  // guarded by mutex_
  std::mutex mutex_;
};

inline IO_Connection_Factory::Options::Options()
    : is_restore(false), ssl(false), port(0), retry_seconds(0)
{
}
