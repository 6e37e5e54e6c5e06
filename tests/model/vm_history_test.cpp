/*
 * Checks VM_Histories, a table of per-VM result lines keyed by UUID: find copies a line out
 * without adding one, operator[] adds a default line once and returns a reference to it, update
 * edits a line through a callback, and dump appends one JSON object per line. It also checks that
 * VM_Progress_Info::reset zeroes its fields in place without touching the bytes after them.
 */
#include "backup/fusioncompute/agent/common/vm_history.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "tests/model/fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fc = fusioncompute;
using model_test::parse;

namespace {

TEST(VM_Histories, lookup_adds_a_default_line_once)
{
  fc::VM_Histories h;
  fc::VM_History copy;
  EXPECT_FALSE(h.find("vm-1", copy));  // a read never adds
  EXPECT_EQ(0u, h.size());

  fc::VM_History& line = h["vm-1"];
  EXPECT_EQ("", line.host);
  EXPECT_EQ(0u, line.set_size);
  EXPECT_FALSE(line.succeeded);
  EXPECT_EQ(0, line.start_time);
  // A second lookup of the same UUID returns the same line and adds none.
  EXPECT_EQ(&line, &h["vm-1"]);
  EXPECT_EQ(1u, h.size());

  h.update("vm-1", [](fc::VM_History& l) { l.vm_name = "db01"; });
  ASSERT_TRUE(h.find("vm-1", copy));
  EXPECT_EQ("db01", copy.vm_name);
}

TEST(VM_Histories, dump_appends_one_object_per_line)
{
  fc::VM_Histories h;
  json_spirit::Array out;
  h.dump(out);
  EXPECT_TRUE(out.empty());

  h.update("5a1c0f0e", [](fc::VM_History& l) {
    l.host = "cna01";
    l.uri = "/service/sites/1/vms/i-1";
    l.vm_name = "db01";
    l.set_size = 7;
    l.source_size = 10;
    l.storaged_size = 5000000000ull;
    l.succeeded = true;
    l.start_time = 1767229323;
    l.end_time = 1767229400;
  });
  // dump appends after what the array already holds, so the history object lands at index 2.
  out.push_back(json_spirit::Value("a"));
  out.push_back(json_spirit::Value(2));
  h.dump(out);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(json_spirit::Value("a"), out[0]);
  // Field names in the dump differ from the members: vm_name is "name", source_size is "size" and
  // succeeded is "succeed".
  EXPECT_EQ(parse(R"({"uuid":"5a1c0f0e","host":"cna01","uri":"/service/sites/1/vms/i-1",
                      "name":"db01","size":10,"set_size":7,"storaged_size":5000000000,
                      "succeed":true,"start_time":1767229323,"end_time":1767229400})"),
            out[2]);
}

TEST(VM_Progress_Info, reset_zeroes_the_fields_and_leaves_the_padding)
{
  // The 40-byte buffer is filled with 0xee, so bytes reset writes show as 0 and bytes it leaves
  // keep 0xee.
  unsigned char bytes[40];
  std::memset(bytes, 0xee, sizeof bytes);
  fc::VM_Progress_Info* const info = reinterpret_cast<fc::VM_Progress_Info*>(bytes);
  info->reset();
  for (int i = 0; i < 36; ++i)
    EXPECT_EQ(0, bytes[i]) << i;
  for (int i = 36; i < 40; ++i)
    EXPECT_EQ(0xee, bytes[i]) << i;
  EXPECT_EQ(VM_Job_Progress::STATE_PENDING, info->state);
}

} // namespace
