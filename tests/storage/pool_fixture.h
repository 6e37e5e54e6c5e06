#pragma once
// A pool folder and the host settings that name it, for an agent whose root directory is a
// scratch folder.
#include "platform/client_io/client_io.h"
#include "platform/client_io/image_writer.h"
#include "platform/client_io/pool_info.h"
#include "platform/host/host_settings.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace storage_test {

class Pool_Fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char* old = getenv("FC_ROOT_DIR");
    had_root_ = old != nullptr;
    if (had_root_)
      old_root_ = old;
    setenv("FC_ROOT_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(0, mkdir(pool_folder().c_str(), 0750));
    saved_ = Host_Settings::instance().get();
  }
  void TearDown() override
  {
    Host_Settings::instance().set(saved_);
    if (had_root_)
      setenv("FC_ROOT_DIR", old_root_.c_str(), 1);
    else
      unsetenv("FC_ROOT_DIR");
  }

  std::string pool_folder() const { return dir_.path() + "/pool"; }

  // The host settings of this process name these pools (uuid and url).
  static void set_pools(const std::vector<std::pair<std::string, std::string>>& pools)
  {
    Host_Settings_Data d;
    d.settings_file = "set by the test";
    for (const auto& p : pools) {
      Storage_Pool_Setting s;
      s.uuid = p.first;
      s.name = "pool " + p.first;
      s.url = p.second;
      d.storage_pools[s.uuid] = s;
    }
    Host_Settings::instance().set(d);
  }

  // Leaves this process without settings and writes the settings file of the agent instead.
  void write_settings_file(const std::string& text)
  {
    Host_Settings::instance().set(Host_Settings_Data());
    const std::string folder = Host_Settings::config_dir();
    for (std::size_t at = dir_.path().size() + 1; at <= folder.size(); ++at)
      if (at == folder.size() || folder[at] == '/')
        mkdir(folder.substr(0, at).c_str(), 0750);
    std::ofstream(folder + "/" + Host_Settings::SETTINGS_NAME, std::ios::trunc) << text;
  }

  // Writes an image whose bytes are the low byte of each disk offset.
  static bool write_image(Client_IO& io, const std::string& path, const std::vector<Block>& blocks)
  {
    static const unsigned char uuid[16] = {9};
    if (!io.open(path, Client_IO::OPEN_WRITE, 0, 0))
      return false;
    Image_Block_Writer w(&io);
    std::vector<char> buf;
    w.add_blocks(blocks);
    return w.init(512, 4096, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0) &&
           w.write_blocks(nullptr,
                          [&](void*& out, std::uint32_t len, std::int64_t off) -> ssize_t {
                            buf.resize(len);
                            for (std::uint32_t i = 0; i < len; ++i)
                              buf[i] = static_cast<char>(off + i);
                            out = buf.data();
                            return len;
                          }) &&
           io.close();
  }

  Temp_Dir dir_;
  Host_Settings_Data saved_;
  bool had_root_ = false;
  std::string old_root_;
};

} // namespace storage_test
