/*
 * Checks VM_Histories under concurrent use: eight writer threads each add and complete their own
 * lines and all count into one shared line, while another thread dumps and reads the table. After
 * the joins, the line count, the shared counter and every dumped line are compared with what the
 * writers did, so a lost update or a half-written line fails the test.
 */
#include "backup/fusioncompute/agent/common/vm_history.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fc = fusioncompute;

namespace {

// Result handlers of many threads complete lines while others are added and the table is
// dumped; every line must come out complete.
TEST(VM_Histories, concurrent_writers_and_a_dumper)
{
  // 8 threads × 200 VMs give 1600 per-VM lines, plus the shared line, so 1601 in all.
  constexpr int threads = 8;
  constexpr int vms_per_thread = 200;
  fc::VM_Histories h;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&h, t] {
      for (int i = 0; i < vms_per_thread; ++i) {
        const std::string uuid = "vm-" + std::to_string(t) + "-" + std::to_string(i);
        h.update(uuid, [&](fc::VM_History& l) {
          l.vm_name = uuid;
          l.start_time = 100;
        });
        h.update(uuid, [&](fc::VM_History& l) {
          l.source_size += 10;
          l.succeeded = true;
          l.end_time = 200;
        });
        // Every thread also counts into one shared line.
        h.update("shared", [](fc::VM_History& l) { ++l.set_size; });
      }
    });
  }
  // The dumper's results are thrown away; it runs only to read the table while writers change it.
  std::thread dumper([&h] {
    for (int i = 0; i < 50; ++i) {
      json_spirit::Array out;
      h.dump(out);
      fc::VM_History copy;
      h.find("vm-0-0", copy);
    }
  });
  for (std::thread& w : workers)
    w.join();
  dumper.join();

  EXPECT_EQ(static_cast<size_t>(threads * vms_per_thread + 1), h.size());
  fc::VM_History shared;
  ASSERT_TRUE(h.find("shared", shared));
  // The shared counter must equal 1600 exactly, so any increment lost between threads shows here.
  EXPECT_EQ(static_cast<std::uint64_t>(threads * vms_per_thread), shared.set_size);

  json_spirit::Array out;
  h.dump(out);
  ASSERT_EQ(h.size(), out.size());
  for (const json_spirit::Value& v : out) {
    const json_spirit::Object& o = v.get_obj();
    if (o.at("uuid").get_str() == "shared")
      continue;
    EXPECT_EQ(o.at("uuid"), o.at("name"));
    EXPECT_EQ(json_spirit::Value(true), o.at("succeed"));
    // Each line got exactly one "+= 10", so a size other than 10 means an update was lost or ran
    // twice.
    EXPECT_EQ(10u, o.at("size").get_uint64());
  }
}

} // namespace
