// Every VRM list read whole: the paging loop on a list in memory (short pages, no total, records
// VRM keeps out of the page, a list that changes between pages), then the lister, the facade's
// page reports and the look for disk holders against the simulator's large scenario (122 VMs in
// S1, VRM's own nodes at 115 and 116) with VRM answering 20, 50 or 100 records a page, a VM
// deleted between two pages and a list that grows on every answer.
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/disk_holders.h"
#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/lister_paging.h"

#include <algorithm>
#include <functional>
#include <set>

namespace vcenter_test {
namespace {

using fusioncompute::Lister;
using fusioncompute::List_Page;
using fusioncompute::List_Read;
using fusioncompute::On_Change;

// --- the loop on a list in memory ----------------------------------------------------------------

std::vector<std::string> seq(const std::string& prefix, int n)
{
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i));
  return out;
}

// A VRM list: pages of at most `max` elements, with or without "total"; elements starting with
// "mgr" are held by the page but kept from the caller, as VRM's own nodes are; `after` runs once
// each answer is built (another client's change between two pages).
struct Memory_List {
  std::vector<std::string> elements;
  int max = 20;
  bool total = true;
  std::function<void(Memory_List&)> after;
  std::vector<int> offsets;

  bool answer(std::vector<std::string>& page, int offset, int size, List_Page& held)
  {
    offsets.push_back(offset);
    const std::size_t from = std::min(static_cast<std::size_t>(offset), elements.size());
    const std::size_t to = std::min(from + static_cast<std::size_t>(std::min(size, max)),
                                    elements.size());
    for (std::size_t i = from; i < to; ++i)
      if (elements[i].rfind("mgr", 0) != 0)
        page.push_back(elements[i]);
    held.held = to - from;
    held.total = total ? static_cast<long long>(elements.size()) : -1;
    if (after)
      after(*this);
    return true;
  }
};

List_Read read_all(Memory_List& list, On_Change on_change, std::vector<std::string>& taken)
{
  std::vector<std::string> page;
  return fusioncompute::page_through(
      "/service/sites/S1/vms", -1, page,
      [&](int offset, int size, List_Page& held) { return list.answer(page, offset, size, held); },
      [](const std::string& r) { return r; },
      [&](const std::string& r) { taken.push_back(r); }, on_change);
}

TEST(List_Paging, TheOffsetMovesByWhatThePageHeldAndAChangedListIsReadAgain)
{
  const std::vector<std::string> first = seq("r", 45);
  std::vector<std::string> without_r0 = first;
  without_r0.erase(without_r0.begin());
  std::vector<std::string> with_mgr = first;
  with_mgr.insert(with_mgr.begin() + 19, {"mgr-a", "mgr-b"});

  struct Case {
    const char* what;
    std::vector<std::string> elements;
    bool total;
    std::function<void(Memory_List&)> after;
    std::vector<std::string> taken;
    std::vector<int> offsets;
  };
  const Case cases[] = {
      {"short pages end at the total", first, true, nullptr, first, {0, 20, 40}},
      {"without a total, at the empty page", first, false, nullptr, first, {0, 20, 40, 45}},
      {"VRM's own nodes count in the offset", with_mgr, true, nullptr, first, {0, 20, 40}},
      {"a record deleted once the first page was answered: read again",
       first, true,
       [](Memory_List& l) {
         if (l.offsets.size() == 1)
           l.elements.erase(l.elements.begin());
       },
       without_r0, {0, 20, 40, 0, 20, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory_List list;
    list.elements = c.elements;
    list.total = c.total;
    list.after = c.after;
    std::vector<std::string> taken;
    EXPECT_EQ(read_all(list, On_Change::REFUSE, taken), List_Read::COMPLETE);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(list.offsets, c.offsets);
  }
}

TEST(List_Paging, AListThatKeepsChangingGivesNothingOrEveryRecordOfEveryRead)
{
  const std::vector<std::string> first = seq("r", 45);
  for (const On_Change on_change : {On_Change::REFUSE, On_Change::TAKE_EVERY_READ}) {
    SCOPED_TRACE(on_change == On_Change::REFUSE ? "refuse" : "take every read");
    Memory_List list;
    list.elements = first;
    // A record made in front of the list after every answer: each page slides.
    int made = 0;
    list.after = [&made](Memory_List& l) {
      l.elements.insert(l.elements.begin(), "new" + std::to_string(made++));
    };
    std::vector<std::string> taken;
    EXPECT_EQ(read_all(list, on_change, taken), List_Read::KEPT_CHANGING);
    EXPECT_EQ(std::count(list.offsets.begin(), list.offsets.end(), 0),
              fusioncompute::LIST_READS);
    if (on_change == On_Change::REFUSE) {
      EXPECT_TRUE(taken.empty());
      continue;
    }
    const std::set<std::string> once(taken.begin(), taken.end());
    EXPECT_EQ(once.size(), taken.size()) << "a record taken twice";
    for (const std::string& r : first)
      EXPECT_EQ(once.count(r), 1u) << r << " left out";
  }
}

// --- against the simulator -------------------------------------------------------------------------

const std::string S1 = "/service/sites/S1";

class List_Paging_Sim_Test : public Vcenter_Test {
protected:
  List_Paging_Sim_Test() : Vcenter_Test(scenario("large.json")) {}
  void SetUp() override
  {
    Vcenter_Test::SetUp();
    if (HasFatalFailure())
      return;
    login_or_fail();
  }

  void page_limit(int n)
  {
    json_spirit::Object body;
    body["page_limit_max"] = n;
    const json_spirit::Value v(body);
    control("POST", "config", &v);
  }

  // The names of S1's VMs that a listing shows (no templates, no VRM nodes), in VRM's order.
  std::vector<std::string> s1_vm_names()
  {
    std::vector<std::string> out;
    const json_spirit::Value inv = control("GET", "inventory");
    for (const json_spirit::Value& v : inv.get_obj().at("vms").get_array()) {
      const json_spirit::Object& o = v.get_obj();
      if (o.at("site").get_str() == "S1" && !o.at("template").get_bool() &&
          o.at("group").get_str().find("VRMGroup") == std::string::npos)
        out.push_back(o.at("name").get_str());
    }
    return out;
  }

  std::vector<int> vm_offsets()
  {
    std::vector<int> out;
    for (const Seen& s : requests("GET", S1 + "/vms"))
      if (s.path == S1 + "/vms")
        out.push_back(std::atoi(s.query.c_str() + s.query.find("offset=") + 7));
    return out;
  }

  static std::vector<std::string> names(const Lister::Items& items)
  {
    std::vector<std::string> out;
    for (const Lister::Item& i : items)
      out.push_back(i.name);
    return out;
  }

  // Attaches VM `from`'s disk "v<from>" to VM `to` as well.
  void share(const std::string& from, const std::string& to)
  {
    json_spirit::Object body;
    body["volume"] = "v" + from;
    body["vm"] = to;
    body["move"] = false;
    const json_spirit::Value v(body);
    control("POST", "attach", &v);
  }

  // find_disk_holders for VM `target`'s own disk: the holders' ids, or "refused: <why>".
  std::vector<std::string> holders_of(const std::string& target)
  {
    fusioncompute::FusionCompute_VM vm;
    EXPECT_TRUE(vc_.get_vm(S1 + "/vms/" + target, vm)) << all_log_text();
    fusioncompute::Written_Disks disks;
    for (const auto& v : vm.volumes())
      if (v)
        disks[v->uuid] = v->name;
    EXPECT_EQ(disks.size(), 1u);
    fusioncompute::Disk_Holders holders;
    std::string why;
    if (!fusioncompute::find_disk_holders(vc_, vm, disks, holders, why))
      return {"refused: " + why};
    std::vector<std::string> out;
    for (const fusioncompute::Disk_Holder& h : holders)
      out.push_back(h.vm_uri.substr(h.vm_uri.rfind('/') + 1) + (h.stopped ? " stopped" : " running"));
    return out;
  }
};

TEST_F(List_Paging_Sim_Test, AVrmThatAnswersShortPagesIsReadWhole)
{
  const std::vector<std::string> all = s1_vm_names();
  ASSERT_EQ(all.size(), 112u);
  std::set<std::string> cluster;
  for (int i = 1; i <= 60; ++i)
    cluster.insert(S1 + "/vms/a-" + std::to_string(i));
  for (int i = 1; i <= 5; ++i)
    cluster.insert(S1 + "/vms/n-" + std::to_string(i));

  for (const int limit : {20, 50, 100}) {
    SCOPED_TRACE(limit);
    page_limit(limit);
    clear_requests();
    Lister::Items items;
    ASSERT_TRUE(Lister("Site", "vm", S1, vc_).list(items)) << all_log_text();
    EXPECT_EQ(names(items), all);
    // Pages of min(limit, 50) records, VRM's two nodes on the page at 100 counted too.
    std::vector<int> want;
    for (int at = 0; at < 122; at += std::min(limit, 50))
      want.push_back(at);
    EXPECT_EQ(vm_offsets(), want);

    std::set<std::string> set;
    Lister lister("Cluster", "", S1 + "/clusters/c1", vc_);
    ASSERT_TRUE(lister.scan_vm_uri(set)) << all_log_text();
    EXPECT_EQ(set, cluster);
    EXPECT_FALSE(lister.kept_changing());

    items.clear();
    ASSERT_TRUE(Lister("Site", "datastore", S1, vc_).list(items));
    EXPECT_EQ(items.size(), 53u);
    items.clear();
    ASSERT_TRUE(Lister("Site", "portgroup", S1, vc_).list(items));
    EXPECT_EQ(items.size(), 60u);
    items.clear();
    ASSERT_TRUE(Lister("", "", "", vc_).search("HostSystem", "", -1, items));
    EXPECT_EQ(items.size(), 60u);  // 59 in S1, one in S2
  }
}

TEST_F(List_Paging_Sim_Test, TheFacadeReportsWhatTheReplyHeld)
{
  page_limit(20);
  struct Case {
    const char* what;
    const char* rule;
    int offset;
    std::size_t vms;
    std::size_t held;
    long long total;
  } const cases[] = {
      {"VRM's two nodes are held, not handed over", nullptr, 100, 18, 20, 122},
      {"the last page", nullptr, 120, 2, 2, 122},
      {"elements that are no record count, a reply without a total",
       R"({"action": "modify", "method": "GET", "path": "/vms$", "remove_keys": ["total"],
           "set": {"vms": [1, "x", null]}})",
       0, 0, 3, -1},
      {"a total that is no count",
       R"({"action": "modify", "method": "GET", "path": "/vms$", "set": {"total": "122"}})", 0,
       20, 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rule != nullptr)
      fault(c.rule);
    fusioncompute::FusionCompute_VMs vms;
    List_Page held;
    held.total = 99;
    ASSERT_TRUE(vc_.query_vms(S1 + "/vms", "", "", c.offset, 50, vms, &held)) << all_log_text();
    EXPECT_EQ(vms.size(), c.vms);
    EXPECT_EQ(held.held, c.held);
    EXPECT_EQ(held.total, c.total);
  }

  List_Page held;
  fusioncompute::FusionCompute_Hosts hosts;
  ASSERT_TRUE(vc_.query_hosts(S1 + "/hosts", "", "", 40, 50, hosts, &held));
  EXPECT_EQ(held.held, 19u);
  EXPECT_EQ(held.total, 59);
  fusioncompute::Datastores datastores;
  ASSERT_TRUE(vc_.query_datastores(S1 + "/datastores", "", "", 40, 50, datastores, &held));
  EXPECT_EQ(held.held, 13u);
  EXPECT_EQ(held.total, 53);
  fusioncompute::Portgroups portgroups;
  ASSERT_TRUE(vc_.query_portgroups(S1 + "/portgroups", "", 50, 50, portgroups, &held));
  EXPECT_EQ(held.held, 10u);
  EXPECT_EQ(held.total, 60);
}

TEST_F(List_Paging_Sim_Test, AVmDeletedBetweenTwoPagesLeavesNoOtherOut)
{
  for (const int limit : {20, 50}) {
    SCOPED_TRACE(limit);
    page_limit(limit);
    // app-k goes once the first page was answered: every later VM slides one place forward.
    const std::string gone = "a-" + std::to_string(limit == 20 ? 1 : 2);
    fault(R"({"action": "delete_vm_after", "method": "GET", "path": "/S1/vms$", "vm": ")" + gone +
          R"("})");
    clear_requests();
    Lister::Items items;
    ASSERT_TRUE(Lister("Site", "vm", S1, vc_).list(items)) << all_log_text();
    EXPECT_EQ(names(items), s1_vm_names());
    const std::vector<int> offsets = vm_offsets();
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0), 2) << "read again from the start";
  }
}

TEST_F(List_Paging_Sim_Test, TheLookForDiskHoldersReadsEveryPage)
{
  // a-1's disk is a-28's too (index 27), a-2's is a-56's (index 55, the second page of 50), and
  // a-4's is a-51's, which slides onto the first page of 50 when a-3 goes between two pages.
  share("a-1", "a-28");
  share("a-2", "a-56");
  share("a-4", "a-51");
  for (const int limit : {20, 50, 100}) {
    SCOPED_TRACE(limit);
    page_limit(limit);
    EXPECT_EQ(holders_of("a-1"), std::vector<std::string>{"a-28 running"});
    EXPECT_EQ(holders_of("a-2"), std::vector<std::string>{"a-56 running"});
  }
  page_limit(50);
  fault(R"({"action": "delete_vm_after", "method": "GET", "path": "/S1/vms$", "vm": "a-3"})");
  EXPECT_EQ(holders_of("a-4"), std::vector<std::string>{"a-51 running"});
}

TEST_F(List_Paging_Sim_Test, AListThatKeepsChangingIsRefusedOrTakenWhole)
{
  const std::vector<std::string> before = s1_vm_names();
  share("a-1", "a-28");
  // Every answer of S1's VM list makes another VM in cluster c1.
  fault(R"({"action": "create_vm_after", "method": "GET", "path": "/S1/vms$", "count": 0,
            "vm": {"name": "late", "host": "h1", "status": "running"}})");

  EXPECT_EQ(holders_of("a-1"),
            std::vector<std::string>{"refused: the VMs of the site S1 kept changing while they "
                                     "were listed, so it cannot be told whether another VM holds "
                                     "one of its disks"});

  log_.clear();
  Lister::Items items;
  EXPECT_FALSE(Lister("Site", "vm", S1, vc_).list(items));
  EXPECT_TRUE(logged(LM_ERROR, "The list '" + S1 + "/vms' kept changing while it was read, 3 "
                               "times; it cannot be answered as a whole.\n"))
      << all_log_text();
  items.clear();
  EXPECT_FALSE(Lister("", "", "", vc_).search("VirtualMachine", "", -1, items));

  // A job's source takes every VM that any read saw, without an error line.
  for (const char* type : {"Site", "Cluster"}) {
    SCOPED_TRACE(type);
    log_.clear();
    std::set<std::string> set;
    Lister lister(type, "", std::string(type) == "Site" ? S1 : S1 + "/clusters/c1", vc_);
    ASSERT_TRUE(lister.scan_vm_uri(set)) << all_log_text();
    EXPECT_TRUE(lister.kept_changing());
    for (int i = 1; i <= 60; ++i)
      EXPECT_EQ(set.count(S1 + "/vms/a-" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(set.count(S1 + "/vms/n-1"), 1u);
    if (std::string(type) == "Site")
      EXPECT_GE(set.size(), before.size());
    for (const testbed::Log_Line& l : log_.lines())
      EXPECT_NE(l.priority, LM_ERROR) << l.text;
  }
}

} // namespace
} // namespace vcenter_test
