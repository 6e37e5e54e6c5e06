// The inventory lister on the large scenario: two sites, 122 VMs in S1 over several pages with
// templates, VRM's own VMs and VMs outside hosts, 60 hosts, 53 datastores, 60 port groups and
// the folder tree top / left (/ deep), right.
#include "vcenter_fixture.h"

#include "backup/fusioncompute/agent/common/lister.h"
#include "backup/fusioncompute/agent/common/lister_paging.h"
#include "backup/fusioncompute/agent/common/vrm_sites.h"

#include <algorithm>
#include <set>

namespace vcenter_test {
namespace {

using fusioncompute::Lister;

// Site URIs of the large scenario. Container URIs and the request filters below are built from
// them.
const std::string S1 = "/service/sites/S1";
const std::string S2 = "/service/sites/S2";

// "prefix-1" ... "prefix-n".
std::vector<std::string> seq(const std::string& prefix, int n)
{
  std::vector<std::string> out;
  // Counts from 1, so seq("app", 3) gives app-1, app-2 and app-3; n of 0 gives an empty list.
  for (int i = 1; i <= n; ++i)
    out.push_back(prefix + "-" + std::to_string(i));
  return out;
}

// Joins lists in the order given, so an expected listing is written in the order the lister must
// return it.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts)
{
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> names(const Lister::Items& items)
{
  std::vector<std::string> out;
  for (const Lister::Item& i : items)
    out.push_back(i.name);
  return out;
}

// "<type> <name> <status> <has_children>" of every item.
std::vector<std::string> rows(const Lister::Items& items)
{
  std::vector<std::string> out;
  for (const Lister::Item& i : items)
    out.push_back(std::string(i.type) + " " + i.name + " " + i.status + " " +
                  (i.has_children ? "1" : "0"));
  return out;
}

// The VM names of S1 that a listing of every VM shows: no templates, no VRM nodes.
std::vector<std::string> s1_vms()
{
  // 60 + 40 + 5 + 3 + 4 = 112 names, in VRM's order. Of S1's 122 VMs, the 10 missing here are the
  // ones a listing is expected to skip.
  return cat({seq("app", 60), seq("db", 40), seq("nohost", 5), seq("loose", 3),
              {"in-top", "in-left", "in-right", "in-deep"}});
}

// Fixture on the large scenario that logs in before each test. Tests check the lister's results
// together with the simulator's record of the requests it received.
class ListerTest : public Vcenter_Test {
protected:
  ListerTest() : Vcenter_Test(scenario("large.json")) {}
  void SetUp() override
  {
    Vcenter_Test::SetUp();
    login_or_fail();
  }

  // Lists with a fresh lister and checks the return value against expect_ok, printing the whole
  // log on a mismatch. The items are returned even when listing fails, so callers can check what
  // was left in them.
  Lister::Items list(const std::string& type, const std::string& view, const std::string& uri,
                     bool expect_ok = true)
  {
    Lister::Items items;
    EXPECT_EQ(Lister(type, view, uri, vc_).list(items), expect_ok)
        << type << " " << view << " " << uri << "\n" << all_log_text();
    return items;
  }

  // The offsets of the paged requests to a path (GET query or POST body).
  std::vector<int> offsets(const std::string& method, const std::string& path)
  {
    std::vector<int> out;
    for (const Seen& s : requests(method, path)) {
      if (s.path != path)
        continue;
      if (method == "POST") {
        out.push_back(s.body.get_obj().at("offset").get_int());
      } else {
        const size_t at = s.query.find("offset=");
        out.push_back(at == std::string::npos ? -1 : std::atoi(s.query.c_str() + at + 7));
      }
    }
    return out;
  }
};

TEST_F(ListerTest, TopLevelSites)
{
  // With an empty URI, the Site listing gives the two sites, each with children and status
  // unknown.
  EXPECT_EQ(rows(list("Site", "", "")),
            (std::vector<std::string>{"Site site-1 unknown 1", "Site site-2 unknown 1"}));
}

// What names the VRM in run records: its site ids from the sites' URIs, sorted; nothing when
// the list does not read.
TEST_F(ListerTest, VrmSitesAreTheSortedSiteIds)
{
  std::string sites;
  // read_vrm_sites is expected to take the ids from the end of each site URI and sort them. The
  // rewritten reply below lists ZZ9 before AA1, yet the result is "AA1,ZZ9".
  ASSERT_TRUE(fusioncompute::read_vrm_sites(vc_, sites)) << all_log_text();
  EXPECT_EQ(sites, "S1,S2");
  fault(R"({"action": "modify", "method": "GET", "path": "^/service/sites$", "set": {"sites": [
      {"name": "z", "uri": "/service/sites/ZZ9", "urn": "urn:sites:ZZ9", "status": "normal"},
      {"name": "a", "uri": "/service/sites/AA1", "urn": "urn:sites:AA1", "status": "normal"}]}})");
  ASSERT_TRUE(fusioncompute::read_vrm_sites(vc_, sites)) << all_log_text();
  EXPECT_EQ(sites, "AA1,ZZ9");
  // An empty sites array and a reply with no sites key must both fail, and the output string must
  // keep its earlier value.
  for (const char* reply : {R"("set": {"sites": []})", R"("remove_keys": ["sites"])"}) {
    SCOPED_TRACE(reply);
    fault(std::string(R"({"action": "modify", "method": "GET", "path": "^/service/sites$", )") + reply + "}");
    sites = "untouched";
    EXPECT_FALSE(fusioncompute::read_vrm_sites(vc_, sites));
    EXPECT_EQ(sites, "untouched");
  }
  // Checked once after the loop: the failed reads logged that the VRM cannot be identified.
  EXPECT_NE(all_log_text().find("which VRM this is cannot be told"), std::string::npos) << all_log_text();
}

TEST_F(ListerTest, SiteViews)
{
  struct Case {
    const char* view;
    std::vector<std::string> rows;
  };
  // The empty view and an unknown view give the same rows as the host and folder views together:
  // clusters first, then the folder, then the standalone host.
  const Case cases[] = {
      {"host",
       {"Cluster cluster-1 unknown 1", "Cluster cluster-2 unknown 1",
        "HostSystem standalone(10.1.1.9) connected 1"}},
      {"folder", {"Folder top unknown 1"}},
      {"",
       {"Cluster cluster-1 unknown 1", "Cluster cluster-2 unknown 1", "Folder top unknown 1",
        "HostSystem standalone(10.1.1.9) connected 1"}},
      {"no such view",
       {"Cluster cluster-1 unknown 1", "Cluster cluster-2 unknown 1", "Folder top unknown 1",
        "HostSystem standalone(10.1.1.9) connected 1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rows(list("Site", c.view, S1)), c.rows) << c.view;

  // The clusters cannot be read: no hosts are asked for.
  clear_requests();
  // Every clusters GET fails. The host view must then fail without a single hosts request, so the
  // clusters are read first and their failure stops the listing.
  fault(R"({"action": "error", "method": "GET", "path": "/clusters$", "error_code": "10000099"})");
  list("Site", "host", S1, false);
  EXPECT_TRUE(requests("GET", "/hosts").empty());
}

TEST_F(ListerTest, SiteVmViewReadsEveryPage)
{
  const Lister::Items items = list("Site", "vm", S1);
  // Names are compared in order, so the lister must keep VRM's order across the three pages.
  EXPECT_EQ(names(items), s1_vms());
  // 122 VMs in pages of 50: the third page reaches VRM's total and ends the scan.
  EXPECT_EQ(offsets("GET", S1 + "/vms"), (std::vector<int>{0, 50, 100}));
  for (const Lister::Item& i : items) {
    EXPECT_FALSE(i.has_children);
    EXPECT_STREQ(i.type, "VirtualMachine");
    EXPECT_FALSE(i.uuid.empty());
    // In this scenario only the app VMs are running; the lister must show them as poweron and
    // every other listed VM as poweroff.
    EXPECT_STREQ(i.status, i.name.rfind("app-", 0) == 0 ? "poweron" : "poweroff") << i.name;
  }
}

TEST_F(ListerTest, SiteDatastoreAndPortgroupViews)
{
  // 53 datastores need pages at offsets 0 and 50. Port groups are paged the same way, but by POST
  // with the offset in the body.
  EXPECT_EQ(names(list("Site", "datastore", S1)), cat({{"nfs-1"}, seq("nfs-x", 52)}));
  EXPECT_EQ(offsets("GET", S1 + "/datastores"), (std::vector<int>{0, 50}));
  const Lister::Items pgs = list("Site", "portgroup", S1);
  EXPECT_EQ(names(pgs), seq("pg", 60));
  EXPECT_STREQ(pgs.front().type, "PortGroup");
  EXPECT_EQ(offsets("POST", S1 + "/portgroups"), (std::vector<int>{0, 50}));
}

TEST_F(ListerTest, ContainerListings)
{
  struct Case {
    const char* type;
    std::string uri;
    std::vector<std::string> names;
  };
  // Each case lists one container with an empty view and compares the names in order. An empty URI
  // for Datastore, RestoreDatastore and PortGroup reaches both sites, which is why nfs-9 and pg-9
  // from S2 come last.
  const Case cases[] = {
      // A cluster: its hosts, then its VMs that run on no host.
      {"Cluster", S1 + "/clusters/c1",
       cat({{"host-1(10.1.1.1)", "host-2(10.1.1.2)"}, seq("nohost", 5)})},
      // A host: every page of the site's VMs, picked by host (no templates, no VRM nodes).
      {"HostSystem", S1 + "/hosts/h1", seq("app", 60)},
      {"HostSystem", S1 + "/hosts/h2", {}},
      // VMs outside any host and cluster.
      {"VirtualMachine", S1 + "/vms", seq("loose", 3)},
      // A folder: its VM sub-folders, then its own VMs.
      {"Folder", S1 + "/folders/top", {"left", "right", "in-top"}},
      {"Folder", S1 + "/folders/left", {"deep", "in-left"}},
      {"Datastore", "", cat({{"nfs-1"}, seq("nfs-x", 52), {"nfs-9"}})},
      {"Datastore", S2 + "/datastores", {"nfs-9"}},
      {"RestoreDatastore", S1 + "/clusters/c1", cat({{"nfs-1"}, seq("nfs-x", 52)})},
      {"RestoreDatastore", "", cat({{"nfs-1"}, seq("nfs-x", 52), {"nfs-9"}})},
      {"PortGroup", "", cat({seq("pg", 60), {"pg-9"}})},
      {"PortGroup", S2 + "/clusters/c3", {"pg-9"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names(list(c.type, "", c.uri)), c.names) << c.type << " " << c.uri;
}

TEST_F(ListerTest, ItemsAsJson)
{
  // The array starts with a stale element that list() must replace. The 7 items are c1's two hosts
  // and its five VMs on no host, as in ContainerListings.
  json_spirit::Array arr{json_spirit::Value("stale")};
  ASSERT_TRUE(Lister("Cluster", "", S1 + "/clusters/c1", vc_).list(arr));
  ASSERT_EQ(arr.size(), 7u);
  const json_spirit::Object& host = arr[0].get_obj();
  // A host item has seven keys, an empty uuid and has_children true; the VM item at index 2 has a
  // uuid and no children.
  EXPECT_EQ(host.size(), 7u);
  EXPECT_EQ(host.at("has_children").get_bool(), true);
  EXPECT_EQ(host.at("url").get_str(), S1 + "/hosts/h1");
  EXPECT_EQ(host.at("urn").get_str(), "urn:sites:S1:hosts:h1");
  EXPECT_EQ(host.at("name").get_str(), "host-1(10.1.1.1)");
  EXPECT_EQ(host.at("uuid").get_str(), "");
  EXPECT_EQ(host.at("type").get_str(), "HostSystem");
  EXPECT_EQ(host.at("status").get_str(), "connected");
  const json_spirit::Object& vm = arr[2].get_obj();
  EXPECT_EQ(vm.at("has_children").get_bool(), false);
  EXPECT_EQ(vm.at("urn").get_str(), "urn:sites:S1:vms:n-1");
  EXPECT_FALSE(vm.at("uuid").get_str().empty());
  EXPECT_EQ(vm.at("type").get_str(), "VirtualMachine");

  // A failed listing leaves the array as it was.
  const json_spirit::Array before = arr;
  // The lowercase type "site" is not accepted: the lister logs the error and returns false without
  // touching arr.
  EXPECT_FALSE(Lister("site", "", "", vc_).list(arr));
  EXPECT_TRUE(logged(LM_ERROR, "Unexpected list type of 'site'.\n"));
  EXPECT_EQ(arr, before);
}

TEST_F(ListerTest, VmStatusOtherThanRunningOrStoppedIsUnknown)
{
  // Only a-1's status is rewritten, so get_vm still reads its other fields as in the scenario, and
  // the item keeps its name and URI.
  fault(R"({"action": "modify", "method": "GET", "path": "/vms/a-1$", "set": {"status": "pausing"}})");
  fusioncompute::FusionCompute_VM vm;
  ASSERT_TRUE(vc_.get_vm(S1 + "/vms/a-1", vm));
  Lister::Item item;
  fusioncompute::dump_vm_to_item(vm, item);
  EXPECT_STREQ(item.status, "unknown");
  EXPECT_EQ(item.name, "app-1");
  EXPECT_EQ(item.uri, S1 + "/vms/a-1");
}

TEST_F(ListerTest, KeepsCopiesOfItsStrings)
{
  // Temporaries that are gone before the lister is used.
  Lister lister(std::string("Site") + "", std::string("host"), S1 + std::string(""), vc_);
  // Allocated after the three temporaries are gone. The expected 3 items are S1's host view: two
  // clusters and the standalone host.
  std::string scratch(4096, 'x');  // reuses the freed memory, were it referenced
  Lister::Items items;
  ASSERT_TRUE(lister.list(items));
  EXPECT_EQ(items.size(), 3u);
}

TEST_F(ListerTest, RefusesBadContainerUrisWithoutARequest)
{
  // Covers a dot-dot segment, a query, a fragment, a space, a CR LF pair, a prefix that is not a
  // site, and a trailing slash.
  const char* const bad[] = {
      "/service/sites/S1/../S2",          "/service/sites/S1/clusters/c1?scope=x",
      "/service/sites/S1/hosts/h1#frag",  "/service/sites/S1/hosts/h 1",
      "/service/sites/S1/hosts/h1\r\n",   "/service/other/S1",
      "/service/sites/S1/vms/",
  };
  for (const char* uri : bad)
    for (const char* type : {"Site", "Cluster", "HostSystem", "VirtualMachine", "Folder"}) {
      Lister::Items items;
      EXPECT_FALSE(Lister(type, "", uri, vc_).list(items)) << type << " " << uri;
      std::set<std::string> set;
      EXPECT_FALSE(Lister(type, "", uri, vc_).scan_vm_uri(set)) << type << " " << uri;
    }
  // No request reached the simulator, so each bad URI is refused before any VRM call, for list and
  // scan_vm_uri across all five types.
  EXPECT_TRUE(requests().empty());
}

TEST_F(ListerTest, RepeatedPageEndsTheScan)
{
  // A VRM that ignores the offset answers every page with the first one.
  fault(R"({"action": "ignore_offset", "method": "GET", "path": "/vms$", "count": 0})");
  Lister::Items items;
  EXPECT_FALSE(Lister("Site", "vm", S1, vc_).list(items));
  // The page at offset 50 repeats the page at offset 0, so the lister stops after two requests
  // instead of asking for offset 100, and the listing fails.
  EXPECT_EQ(offsets("GET", S1 + "/vms"), (std::vector<int>{0, 50}));
  EXPECT_TRUE(items.empty());  // a failed read hands nothing over

  fault(R"({"action": "ignore_offset", "method": "POST", "path": "/portgroups$", "count": 0})");
  items.clear();
  EXPECT_FALSE(Lister("Site", "portgroup", S1, vc_).list(items));
  EXPECT_EQ(offsets("POST", S1 + "/portgroups"), (std::vector<int>{0, 50}));
}

TEST(ListerPaging, EndlessDistinctPagesStopAtTheBound)
{
  std::vector<std::string> records;
  int queries = 0;
  size_t taken = 0;
  // Each query adds one new record and reports one held record without a total, so pages never
  // repeat. The loop must stop at Lister::MAX_PAGES queries and report FAILED.
  const fusioncompute::List_Read read = fusioncompute::page_through(
      "/service/sites/S1/vms", -1, records,
      [&](int offset, int page_size, fusioncompute::List_Page& held) {
        // A limit of -1 gives pages of 50.
        EXPECT_EQ(page_size, 50);
        ++queries;
        records.push_back("vm-at-" + std::to_string(offset));
        held.held = 1;
        return true;
      },
      [](const std::string& r) { return r; }, [&](const std::string&) { ++taken; });
  EXPECT_EQ(read, fusioncompute::List_Read::FAILED);
  EXPECT_EQ(queries, Lister::MAX_PAGES);
  EXPECT_EQ(taken, 0u);  // nothing of a failed read reaches the caller
}

TEST(ListerPaging, PageSizeFollowsTheLimit)
{
  struct Case {
    int limit;
    int page_size;
    int pages;  // every page answered full
  } const cases[] = {{-1, 50, 3}, {0, 50, 1}, {1, 1, 1}, {10, 10, 1}, {50, 50, 1}, {51, 50, 1}};
  for (const Case& c : cases) {
    std::vector<int> records;
    int queries = 0;
    fusioncompute::page_through(
        "/service/sites/S1/hosts", c.limit, records,
        [&](int offset, int page_size, fusioncompute::List_Page& held) {
          EXPECT_EQ(page_size, c.page_size) << c.limit;
          if (++queries < 3)
            for (int i = 0; i < page_size; ++i)
              records.push_back(offset + i);
          // held is the count of every record gathered so far, not only this page's.
          held.held = records.size();
          return true;
        },
        [](int r) { return std::to_string(r); }, [](int) {});
    EXPECT_EQ(queries, c.pages) << c.limit;
  }
}

// --- search --------------------------------------------------------------------------------------

TEST_F(ListerTest, SearchByTypeAndName)
{
  // Four named hosts plus rack-1 to rack-55, all with the same address in their names: 59 hosts in
  // S1.
  const std::vector<std::string> s1_hosts =
      cat({{"host-1(10.1.1.1)", "host-2(10.1.1.2)", "host-3(10.1.1.3)", "standalone(10.1.1.9)"},
           [] {
             std::vector<std::string> r;
             for (const std::string& n : seq("rack", 55))
               r.push_back(n + "(10.1.2.1)");
             return r;
           }()});
  struct Case {
    const char* type;
    const char* name;
    std::vector<std::string> names;
  };
  // An empty type gives S1's hosts, S1's VMs, then S2's host and VMs, so search goes site by site
  // with hosts before VMs. Datastore finds nothing, since only hosts and VMs are searched.
  const Case cases[] = {
      {"", "", cat({s1_hosts, s1_vms(), {"host-9(10.2.1.1)"}, seq("remote", 3)})},
      {"HostSystem", "", cat({s1_hosts, {"host-9(10.2.1.1)"}})},
      {"VirtualMachine", "db", seq("db", 40)},
      {"VirtualMachine", "template", {}},
      {"Datastore", "", {}},
  };
  for (const Case& c : cases) {
    Lister::Items items;
    ASSERT_TRUE(Lister("", "", "", vc_).search(c.type, c.name, -1, items)) << c.type;
    EXPECT_EQ(names(items), c.names) << c.type << " " << c.name;
    for (const Lister::Item& i : items)
      EXPECT_FALSE(i.has_children);
  }
}

TEST_F(ListerTest, SearchLimits)
{
  struct Case {
    int limit;
    size_t found;
    bool second_site;
    const char* page;  // the limit sent with each scan
  } const cases[] = {
      // One page of 10 hosts and 10 VMs in S1: more than 10, so S2 is not searched.
      {10, 20, false, "limit=10"},
      // Pages of 50; 100 found in S1 is more than 0.
      {0, 100, false, "limit=50"},
      // Not more than 200 after S1: S2 too, and the result is not cut.
      {200, 104, true, "limit=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    clear_requests();
    Lister::Items items;
    ASSERT_TRUE(Lister("", "", "", vc_).search("", "", c.limit, items));
    EXPECT_EQ(items.size(), c.found);
    // Whether S2 was asked at all: once S1's results pass the limit, the search stops there.
    EXPECT_EQ(!requests("GET", S2 + "/").empty(), c.second_site);
    for (const Seen& s : requests("GET", S1 + "/")) {
      // Each S1 request starts at offset 0: a search reads one page per scan rather than paging
      // through.
      EXPECT_EQ(s.query.find("offset=0&"), 0u) << s.query;  // one page per scan
      EXPECT_NE(s.query.find(c.page), std::string::npos) << s.query;
    }
  }

  json_spirit::Array arr;
  // A search result in JSON has five keys, against seven for a listing item.
  ASSERT_TRUE(Lister("", "", "", vc_).search("HostSystem", "standalone", 5, arr));
  ASSERT_EQ(arr.size(), 1u);
  const json_spirit::Object& o = arr[0].get_obj();
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("has_children").get_bool(), false);
  EXPECT_EQ(o.at("url").get_str(), S1 + "/hosts/hs");
  EXPECT_EQ(o.at("name").get_str(), "standalone(10.1.1.9)");
  EXPECT_EQ(o.at("type").get_str(), "HostSystem");
  EXPECT_EQ(o.at("status").get_str(), "connected");

  // An error on S2's VM list fails the whole search, and the array keeps its one earlier element.
  fault(R"({"action": "error", "method": "GET", "path": "/service/sites/S2/vms$"})");
  json_spirit::Array kept{json_spirit::Value(1)};
  EXPECT_FALSE(Lister("", "", "", vc_).search("", "", -1, kept));
  EXPECT_EQ(kept.size(), 1u);
}

// --- VM scan ------------------------------------------------------------------------------------

std::set<std::string> vm_uris(const std::vector<std::string>& ids)
{
  // Full VM URIs under S1 from VM ids, the form scan_vm_uri collects.
  std::set<std::string> out;
  for (const std::string& id : ids)
    out.insert(S1 + "/vms/" + id);
  return out;
}

TEST_F(ListerTest, ResolvesContainersToTheirVms)
{
  struct Case {
    const char* type;
    std::string uri;
    std::set<std::string> uris;
  };
  // c1 holds a-1 to a-60 through its hosts and n-1 to n-5 outside any host; the set keeps each
  // once. The Site case gives the 112 listed VMs by id.
  const Case cases[] = {
      // By location and through the cluster's hosts; found both ways, held once.
      {"Cluster", S1 + "/clusters/c1", vm_uris(cat({seq("a", 60), seq("n", 5)}))},
      {"HostSystem", S1 + "/hosts/h3", vm_uris(seq("b", 40))},
      {"Site", S1, vm_uris(cat({seq("a", 60), seq("b", 40), seq("n", 5), seq("d", 3),
                                {"ft", "fl", "fr", "fd"}}))},
      {"Folder", S1 + "/folders/top", vm_uris({"ft", "fl", "fr", "fd"})},
      {"Folder", S1 + "/folders/right", vm_uris({"fr"})},
  };
  for (const Case& c : cases) {
    std::set<std::string> set;
    ASSERT_TRUE(Lister(c.type, "", c.uri, vc_).scan_vm_uri(set)) << c.type << "\n"
                                                                  << all_log_text();
    EXPECT_EQ(set, c.uris) << c.type << " " << c.uri;
  }

  // Several containers gather into one set.
  std::set<std::string> set;
  ASSERT_TRUE(Lister("HostSystem", "", S1 + "/hosts/h3", vc_).scan_vm_uri(set));
  ASSERT_TRUE(Lister("Folder", "", S1 + "/folders/left", vc_).scan_vm_uri(set));
  // h3's 40 VMs plus fl and fd under left make 42, so scan_vm_uri adds to the set without clearing
  // it.
  EXPECT_EQ(set.size(), 42u);
}

TEST_F(ListerTest, FolderTreeIsScannedBreadthFirst)
{
  std::set<std::string> set;
  ASSERT_TRUE(Lister("Folder", "", S1 + "/folders/top", vc_).scan_vm_uri(set));
  std::vector<std::string> scopes;
  for (const Seen& s : requests("GET", S1 + "/vms")) {
    // 35 is the length of the encoded scope prefix, so the substring is the folder id. Only
    // requests with offset 0 at the start of the query count, so each folder appears once.
    const size_t at = s.query.find("scope=urn%3asites%3aS1%3afolders%3a");
    if (at != std::string::npos && s.query.find("offset=0&") == 0)
      scopes.push_back(s.query.substr(at + 35));
  }
  // top, then its children left and right, then left's child deep: the folder tree is read level
  // by level.
  EXPECT_EQ(scopes, (std::vector<std::string>{"top", "left", "right", "deep"}));
}

TEST_F(ListerTest, FailedScansLeaveTheSetAsItWas)
{
  struct Case {
    const char* type;
    std::string uri;
    const char* fault;
    std::string message;
  };
  // Each fault hits a different stage: the cluster's hosts, a host's VMs, the folder read and the
  // site's VM list. A VirtualMachine URI is not a container that can be scanned.
  const Case cases[] = {
      {"Cluster", S1 + "/clusters/c1", R"({"action": "error", "method": "GET", "path": "/hosts$"})",
       "Failed to scan hosts in cluster '" + S1 + "/vms', cluster_urn: urn:sites:S1:clusters:c1.\n"},
      {"Cluster", S1 + "/clusters/c1",
       R"({"action": "error", "method": "GET", "path": "/vms$", "skip": 4})",
       "Failed to scan vm in hosts '" + S1 + "/vms', host_urn: urn:sites:S1:hosts:h1.\n"},
      {"Folder", S1 + "/folders/top",
       R"({"action": "error", "method": "GET", "path": "/folder$", "skip": 1})",
       "Failed to scan vm uri from '" + S1 + "/vms', folder_urn: urn:sites:S1:folders:top.\n"},
      {"Site", S1, R"({"action": "error", "method": "GET", "path": "/vms$", "skip": 1})",
       "Failed to scan vm uri from '" + S1 + "/vms'.\n"},
      {"VirtualMachine", S1 + "/vms/a-1", nullptr, "Unexpected type 'VirtualMachine' to scan vm.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_.clear();
    if (c.fault != nullptr)
      fault(c.fault);
    // The set starts with "kept", so the check shows that a failed scan neither clears it nor adds
    // partial results.
    std::set<std::string> set{"kept"};
    EXPECT_FALSE(Lister(c.type, "", c.uri, vc_).scan_vm_uri(set));
    EXPECT_EQ(set, std::set<std::string>{"kept"});
    EXPECT_TRUE(logged(LM_ERROR, c.message)) << all_log_text();
    // Removes the fault so it does not carry over to the next case.
    control("DELETE", "faults");
  }
}

} // namespace
} // namespace vcenter_test
