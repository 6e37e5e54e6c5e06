#pragma once
// VRM's REST as the user reaches it (the simulator's plain HTTP port, the admin account): each
// request's task followed to its end; the answer.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "platform/json/json_parser.h"
#include "testbed/vrm_peers/vrm_peers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace jobs_test {

class User_VRM {
public:
  explicit User_VRM(int port)
  {
    std::string err;
    EXPECT_EQ(vc_.login("127.0.0.1", port, false, "admin",
                        testbed::stored_vrm_password("Admin@123").c_str(), &err),
              0)
        << err;
  }
  json_spirit::Object post(const std::string& uri, const std::string& body)
  {
    json_spirit::Value params;
    EXPECT_TRUE(json_spirit::read(body, params)) << body;
    const std::shared_ptr<fusioncompute::Vrm> vrm = vc_.vrm().lock();
    json_spirit::Value answer;
    EXPECT_TRUE(vrm && vrm->post(uri.c_str(), params, answer)) << uri << " " << body;
    fusioncompute::Vrm_Task task;
    EXPECT_TRUE(answer.type() == json_spirit::obj_type && (task << answer.get_obj())) << uri;
    EXPECT_TRUE(vrm && vrm->wait_task(task, nullptr, 60) && task.success) << uri << " " << body;
    return answer.type() == json_spirit::obj_type ? answer.get_obj() : json_spirit::Object();
  }

private:
  fusioncompute::FusionCompute_VCenter vc_;
};

} // namespace jobs_test
