#pragma once
// The one-node Ceph cluster that ctest starts once per run (testbed/ceph/start.sh): its folder
// comes in $FC_CEPH_DIR. Tests skip, saying why, when the Ceph daemons are not installed.
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_libs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace ceph_test {

class Cluster : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char* dir = std::getenv("FC_CEPH_DIR");
    ASSERT_NE(nullptr, dir) << "FC_CEPH_DIR is not set: run the Ceph tests through ctest";
    std::ifstream skip(std::string(dir) + "/SKIP");
    if (skip) {
      const std::string why((std::istreambuf_iterator<char>(skip)), {});
      GTEST_SKIP() << why;
    }
    conf_ = std::string(dir) + "/ceph.conf";
    ASSERT_EQ(0, access(conf_.c_str(), R_OK)) << "no cluster at " << dir << " (did start.sh fail?)";
    ASSERT_TRUE(ceph::Librados_Wrapper::instance()->open(nullptr, nullptr));
    ASSERT_TRUE(ceph::Librbd_Wrapper::instance()->open(nullptr, nullptr));
    client_ = connect();
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<ceph::Ceph_Client> connect()
  {
    auto c = std::make_unique<ceph::Ceph_Client>("admin", true);
    if (!c->set_configs({{"rbd_cache", "false"}}, false) || !c->set_configs(conf_) || !c->connect()) {
      ADD_FAILURE() << c->error_text();
      return nullptr;
    }
    return c;
  }

  // A new image URL in pool "rbd", unique in this run.
  static std::string new_image_url()
  {
    static std::atomic<int> n{0};
    return "ceph://rbd/t" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }

  std::string conf_;
  std::unique_ptr<ceph::Ceph_Client> client_;
};

} // namespace ceph_test
