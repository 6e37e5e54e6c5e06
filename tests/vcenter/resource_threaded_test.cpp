// The disk workers of one VM renew their backup resources on one VRM session at once, each
// reading its disk through its own CNA client.
#include "resource_fixture.h"

#include "backup/fusioncompute/agent/common/vm_param_records.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"

#include <atomic>
#include <thread>

namespace vcenter_test {
namespace {

using fusioncompute::Normal_Resource;

class ResourceThreadedTest : public Resource_Test {};

TEST_F(ResourceThreadedTest, WorkersRenewTheirResourcesOnOneSession)
{
  constexpr int WORKERS = 4;
  constexpr int RENEWALS = 10;
  std::vector<std::unique_ptr<Normal_Resource>> resources;
  for (int i = 0; i < WORKERS; ++i) {
    resources.push_back(std::make_unique<Normal_Resource>(true, vc_.vrm()));
    ASSERT_EQ(resources.back()->create_resource(volume(), "127.0.0.1", snap_urn(), "", false, 60),
              0)
        << all_log_text();
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < WORKERS; ++i)
    workers.emplace_back([&, i] {
      Normal_Resource& res = *resources[i];
      auto cli = res.generate_client({}, fusioncompute::Retry_Param(),
                                     fusioncompute::SOCK_Timeout_Param(),
                                     fusioncompute::FusionCompute_Mode_LAN);
      if (!cli) {
        ++failures;
        return;
      }
      std::string buf(4096, '\0');
      for (int r = 0; r < RENEWALS; ++r) {
        // An update interval above any lifetime: every call renews.
        if (!res.prolong(60, 7200) || cli->read_disk(&buf[0], 0, buf.size()) != 4096 ||
            buf != std::string(4096, '\xAB'))
          ++failures;
      }
      if (res.valid_time() != 60 + 60 * RENEWALS)
        ++failures;
    });
  for (std::thread& t : workers)
    t.join();
  EXPECT_EQ(failures.load(), 0) << all_log_text();
  EXPECT_EQ(requests("PUT", "/backupresources/").size(), static_cast<size_t>(WORKERS * RENEWALS));
  for (const auto& res : resources) {
    const int remain = res->get_resc_remain_time();
    EXPECT_GT(remain, 60 * RENEWALS);
    EXPECT_LE(remain, 60 + 60 * RENEWALS);
  }
  resources.clear();  // released by their destructors
  EXPECT_TRUE(live_resources().empty());
}

} // namespace
} // namespace vcenter_test
