// The inventory list and search and the storage scan through the host, on the large scenario
// (two sites, 122 VMs in S1 over several pages, 53 datastores in S1), every answer compared
// with the simulator's own inventory.
#include "websvcs_fixture.h"

#include "platform/json/json_dump.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace websvcs_test {
namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// The URLs of the large scenario's two sites, used both in params and in path matching.
const std::string S1 = "/service/sites/S1";
const std::string S2 = "/service/sites/S2";

std::string str(const Object& o, const char* key)
{
  // A key for which object_get_str finds no string gives an empty string, so missing fields
  // compare as "".
  const json_spirit::String_type* const s = json_spirit::object_get_str(o, key);
  return s != nullptr ? *s : std::string();
}

// The objects of one inventory table that pass `keep`, in the simulator's order.
std::vector<Object> pick(const Object& inv, const char* table,
                         const std::function<bool(const Object&)>& keep)
{
  std::vector<Object> out;
  // at() throws when the table is missing. Each element is assumed to be an object.
  for (const Value& v : inv.at(table).get_array())
    if (keep(v.get_obj()))
      out.push_back(v.get_obj());
  return out;
}

bool shown_vm(const Object& vm)
{
  // Templates and VMs in the "VRMGroup" group are never listed. "template" must be a boolean, or
  // get_bool throws.
  return !vm.at("template").get_bool() && str(vm, "group") != "VRMGroup";
}

const char* vm_status(const Object& vm)
{
  const std::string s = str(vm, "status");
  // "running" maps to "poweron", "stopped" to "poweroff", and every other status, empty included,
  // to "unknown".
  return s == "running" ? "poweron" : s == "stopped" ? "poweroff" : "unknown";
}

// The list item the answer must hold for an inventory object.
Object list_item(const Object& o, const char* type)
{
  const std::string t = type;
  Object item;
  // Only VMs, datastores and port groups are leaves; every other type is marked as having
  // children.
  item["has_children"] = t != "VirtualMachine" && t != "Datastore" && t != "PortGroup";
  item["url"] = str(o, "uri");
  item["urn"] = str(o, "urn");
  // A host shows as name(ip): name "n" with ip "i" becomes "n(i)".
  item["name"] = t == "HostSystem" ? str(o, "name") + "(" + str(o, "ip") + ")" : str(o, "name");
  // Only VMs carry a uuid; every other type has an empty one.
  item["uuid"] = t == "VirtualMachine" ? str(o, "uuid") : std::string();
  item["type"] = type;
  // Hosts are always "connected", VMs map through vm_status, and every other type is "unknown".
  item["status"] = t == "VirtualMachine" ? vm_status(o) : t == "HostSystem" ? "connected"
                                                                             : "unknown";
  return item;
}

// A search item: no "urn" or "uuid", never children.
Object search_item(const Object& o, const char* type)
{
  // Built from list_item so that the shared fields cannot drift apart between list and search
  // items.
  Object item = list_item(o, type);
  item.erase("urn");
  item.erase("uuid");
  item["has_children"] = false;
  return item;
}

void append(Array& out, const std::vector<Object>& objs, const char* type,
            Object (*make)(const Object&, const char*) = list_item)
{
  for (const Object& o : objs)
    out.push_back(make(o, type));
}

std::vector<std::string> item_texts(const Array& arr)
{
  // Items are compared as dumped text, so order counts and a mismatch prints readable JSON.
  std::vector<std::string> out;
  for (const Value& v : arr)
    out.push_back(dump(v));
  return out;
}

class Websvcs_Inventory_Test : public Websvcs_Test {
protected:
  // The large scenario holds several pages of VMs and datastores, so the tests cross page
  // boundaries.
  Websvcs_Inventory_Test() : Websvcs_Test(scenario("large.json")) {}

  // The result of a list request that must succeed.
  Array list(const std::string& params_json)
  {
    const JSON_RPC_Object answer = call(LIST, params_json);
    EXPECT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << params_json << "\n"
                                                           << dump(answer.to_json()) << log_text();
    EXPECT_EQ(answer.id, Value(1));
    // A result that is not an array gives an empty array, which then fails the comparison with a
    // non-empty expectation.
    return answer.result.type() == json_spirit::array_type ? answer.result.get_array() : Array();
  }

  // The storage scan's answer the simulator's inventory calls for: each site's datastores.
  Object scan_want()
  {
    Object want;
    const Object inv = inventory();
    for (const Value& s : inv.at("sites").get_array())
      want[str(s.get_obj(), "urn")] = Array();
    for (const Value& d : inv.at("datastores").get_array()) {
      const Object& o = d.get_obj();
      Object row;
      row["name"] = str(o, "name");
      row["status"] = str(o, "status");
      row["uri"] = str(o, "uri");
      row["urn"] = str(o, "urn");
      row["storage_type"] = str(o, "storageType");
      // Rows are grouped under "urn:sites:" plus the datastore's site id, the same key format that
      // the answer uses.
      want["urn:sites:" + str(o, "site")].get_array().push_back(row);
    }
    return want;
  }

  // The offsets of the datastore pages the simulator was asked for, by site id.
  std::map<std::string, std::vector<std::string>> datastore_pages()
  {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& r : requests()) {
      // For example, "tls GET /service/sites/S1/datastores?offset=50&limit=50" gives site "S1" and
      // offset "50". 15 is the length of "/service/sites/".
      const std::string::size_type at = r.find("/service/sites/");
      const std::string::size_type ds = r.find("/datastores?");
      if (at == std::string::npos || ds == std::string::npos)
        continue;
      const std::string site = r.substr(at + 15, ds - at - 15);
      const std::string::size_type off = r.find("offset=", ds);
      // When offset is the last parameter, find('&') gives npos and the offset runs to the end of
      // the text.
      out[site].push_back(r.substr(off + 7, r.find('&', off) - off - 7));
    }
    return out;
  }
};

TEST_F(Websvcs_Inventory_Test, EveryListViewMatchesTheSimulator)
{
  const Object inv = inventory();
  const auto in_s1 = [](const Object& o) { return str(o, "site") == "S1"; };
  const std::string site1_urn = "urn:sites:S1";
  const std::string c1 = "urn:sites:S1:clusters:c1";
  const std::string h1 = "urn:sites:S1:hosts:h1";
  const std::string top = "urn:sites:S1:folders:top";

  struct Case {
    const char* what;
    std::string params;  // besides "uuid" and "subtype"
    std::function<Array()> expected;
  };
  // Each expectation is built from the same inventory snapshot, taken once before any list call.
  const Case cases[] = {
      {"the VRM's sites: no type, no url", R"("view": "")",
       [&] {
         Array a;
         append(a, pick(inv, "sites", [](const Object&) { return true; }), "Site");
         return a;
       }},
      {"a site's default view: clusters, top VM folders, hosts outside clusters",
       R"("view": "", "type": "Site", "url": ")" + S1 + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "clusters", in_s1), "Cluster");
         append(a, pick(inv, "folders", [&](const Object& f) {
                  return str(f, "parentObjUrn") == site1_urn && f.at("type").get_int() == 1;
                }), "Folder");
         append(a, pick(inv, "hosts", [&](const Object& h) {
                  return in_s1(h) && str(h, "clusterUrn").empty();
                }), "HostSystem");
         return a;
       }},
      {"a site's VMs, over three pages", R"("view": "vm", "type": "Site", "url": ")" + S1 + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "vms", [&](const Object& v) { return in_s1(v) && shown_vm(v); }),
                "VirtualMachine");
         return a;
       }},
      {"a site's datastores, over two pages, by URN",
       R"("view": "datastore", "type": "Site", "urn": "urn:sites:S1")",
       [&] {
         Array a;
         append(a, pick(inv, "datastores", in_s1), "Datastore");
         return a;
       }},
      {"a site's port groups", R"("view": "portgroup", "type": "Site", "url": ")" + S1 + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "portgroups", in_s1), "PortGroup");
         return a;
       }},
      {"a cluster: its hosts, then its VMs on no host",
       R"("view": "", "type": "Cluster", "urn": ")" + c1 + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "hosts", [&](const Object& h) { return str(h, "clusterUrn") == c1; }),
                "HostSystem");
         append(a, pick(inv, "vms", [&](const Object& v) {
                  return shown_vm(v) && str(v, "hostUrn").empty() && str(v, "location") == c1;
                }), "VirtualMachine");
         return a;
       }},
      {"a host's VMs", R"("view": "", "type": "HostSystem", "urn": ")" + h1 + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "vms", [&](const Object& v) {
                  return shown_vm(v) && (str(v, "hostUrn") == h1 || str(v, "location") == h1);
                }), "VirtualMachine");
         return a;
       }},
      {"VMs outside any host or cluster", R"("view": "", "type": "VirtualMachine", "url": ")" +
                                              S1 + "/vms\"",
       [&] {
         Array a;
         append(a, pick(inv, "vms", [&](const Object& v) {
                  return in_s1(v) && shown_vm(v) && str(v, "location") == "default";
                }), "VirtualMachine");
         return a;
       }},
      {"a folder: its VM sub-folders, then its VMs",
       R"("view": "", "type": "Folder", "urn": ")" + top + "\"",
       [&] {
         Array a;
         append(a, pick(inv, "folders", [&](const Object& f) {
                  return str(f, "parentObjUrn") == top && f.at("type").get_int() == 1;
                }), "Folder");
         append(a, pick(inv, "vms", [&](const Object& v) {
                  return shown_vm(v) && str(v, "folderUrn") == top;
                }), "VirtualMachine");
         return a;
       }},
      {"every site's datastores", R"("view": "", "type": "Datastore")",
       [&] {
         Array a;
         append(a, pick(inv, "datastores", [](const Object&) { return true; }), "Datastore");
         return a;
       }},
      {"the datastores a VM may be restored to: its site's",
       R"("view": "", "type": "RestoreDatastore", "url": ")" + S2 + "/vms/z-1\"",
       [&] {
         Array a;
         append(a, pick(inv, "datastores", [](const Object& d) { return str(d, "site") == "S2"; }),
                "Datastore");
         return a;
       }},
      {"every site's port groups", R"("view": "", "type": "PortGroup")",
       [&] {
         Array a;
         append(a, pick(inv, "portgroups", [](const Object&) { return true; }), "PortGroup");
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's params are spliced into an object that already holds the instance and the
    // subtype.
    const Array got = list(R"({"uuid": "inst-1", "subtype": "inventory", )" + c.params + "}");
    const Array want = c.expected();
    // A case whose expectation is empty would pass against an empty answer, so each case must
    // expect at least one item.
    EXPECT_FALSE(want.empty()) << "a case that lists nothing proves little";
    EXPECT_EQ(item_texts(got), item_texts(want));
  }
}

TEST_F(Websvcs_Inventory_Test, SearchFindsHostsAndVmsOfEverySiteUntilTheCap)
{
  const Object inv = inventory();
  const auto named = [](const std::string& part) {
    // named(part) builds a predicate that matches objects whose name contains part. An empty part
    // matches everything.
    return [part](const Object& o) { return str(o, "name").find(part) != std::string::npos; };
  };
  // Hosts then VMs, site by site, as VRM names them.
  const auto expected = [&](const std::string& part, bool hosts, bool vms,
                            const std::vector<std::string>& sites) {
    Array a;
    for (const std::string& site : sites) {
      // Items are gathered site by site in the order given, with hosts before VMs inside each
      // site.
      const auto here = [&](const Object& o) { return str(o, "site") == site && named(part)(o); };
      if (hosts)
        append(a, pick(inv, "hosts", here), "HostSystem", search_item);
      if (vms)
        append(a, pick(inv, "vms", [&](const Object& v) { return here(v) && shown_vm(v); }),
               "VirtualMachine", search_item);
    }
    return a;
  };

  struct Case {
    const char* params;
    Array want;
    bool second_site_asked;
  };
  const Case cases[] = {
      {R"("search_type": "VirtualMachine", "name": "db")", expected("db", false, true, {"S1", "S2"}),
       true},
      {R"("name": "remote")", expected("remote", true, true, {"S1", "S2"}), true},
      {R"("search_type": "HostSystem", "name": "host-")", expected("host-", true, false,
                                                                    {"S1", "S2"}),
       true},
      // The cap: pages of one record; S1 gives a host and a VM, more than 1, so S2 is not
      // searched, and the two items are not cut to one.
      {R"("name": "", "search_limit": 1)",
       [&] {
         Array a;
         a.push_back(search_item(pick(inv, "hosts", [](const Object& h) {
                                   return str(h, "site") == "S1";
                                 }).front(), "HostSystem"));
         a.push_back(search_item(pick(inv, "vms", [](const Object& v) {
                                   return str(v, "site") == "S1" && shown_vm(v);
                                 }).front(), "VirtualMachine"));
         return a;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The log is cleared per case, so the check for S2 below sees only this search's requests.
    clear_requests();
    const Array got =
        list(std::string(R"({"uuid": "inst-1", "subtype": "search", "view": "", )") + c.params + "}");
    EXPECT_FALSE(c.want.empty());
    EXPECT_EQ(item_texts(got), item_texts(c.want));
    const std::vector<std::string> seen = requests();
    // Any request path under S2 counts as asking the second site.
    EXPECT_EQ(std::any_of(seen.begin(), seen.end(),
                          [](const std::string& r) { return r.find(S2 + "/") != std::string::npos; }),
              c.second_site_asked);
  }
}

TEST_F(Websvcs_Inventory_Test, StorageScanMatchesTheSimulatorAcrossThePageBoundary)
{
  const JSON_RPC_Object answer = call(SCAN, R"({"uuid": "inst-1"})");
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << dump(answer.to_json()) << log_text();
  ASSERT_EQ(answer.result.type(), json_spirit::obj_type);

  const Object want = scan_want();
  // S1 has 53 datastores, so the scan must read past the first page of 50.
  EXPECT_EQ(want.at("urn:sites:S1").get_array().size(), 53u);
  EXPECT_EQ(dump(answer.result), dump(want));

  // S1: a full page, then a short one that ends the site; S2: one short page.
  const auto pages = datastore_pages();
  // 53 datastores are read as 50 and then 3. The short page ends S1 without a third request.
  EXPECT_EQ(pages.at("S1"), (std::vector<std::string>{"0", "50"}));
  EXPECT_EQ(pages.at("S2"), (std::vector<std::string>{"0"}));
}

// A VRM that answers at most 20 records a page: the scan goes on by what each page held.
TEST_F(Websvcs_Inventory_Test, StorageScanReadsEveryDatastoreOfAVrmThatAnswersShortPages)
{
  Object config;
  // With pages capped at 20, S1's 53 datastores come as 20, 20 and 13, so offsets advance by what
  // each page held.
  config["page_limit_max"] = 20;
  const Value body(config);
  ASSERT_TRUE(sim_.control("POST", "config", &body));
  clear_requests();
  const JSON_RPC_Object answer = call(SCAN, R"({"uuid": "inst-1"})");
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << dump(answer.to_json()) << log_text();
  EXPECT_EQ(dump(answer.result), dump(scan_want()));
  EXPECT_EQ(datastore_pages().at("S1"), (std::vector<std::string>{"0", "20", "40"}));
}

// A VM list that grows on every answer cannot be answered as a whole: the request fails.
TEST_F(Websvcs_Inventory_Test, AListThatKeepsChangingFailsTheRequest)
{
  // The rule makes the VM list change between pages, so the host cannot read a complete list.
  fault(R"({"action": "create_vm_after", "method": "GET", "path": "/S1/vms$", "count": 0})");
  const JSON_RPC_Object answer =
      call(LIST, R"({"uuid": "inst-1", "subtype": "inventory", "view": "vm", "type": "Site", "url": ")" +
                     S1 + R"("})");
  ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR) << dump(answer.to_json());
  EXPECT_EQ(answer.errnum, JSON_RPC_E_INTERNAL_ERROR);
  EXPECT_EQ(answer.errmsg, "Failed to list items");
  // The log names the list that changed, while the answer carries only a generic message.
  EXPECT_NE(log_text().find("The list '" + S1 + "/vms' kept changing while it was read"),
            std::string::npos)
      << log_text();
}

TEST_F(Websvcs_Inventory_Test, StorageScanFailsRatherThanAnswerPartOfTheDatastores)
{
  struct Case {
    const char* what;
    const char* rule;
    std::vector<std::string> s1_pages;
  } const cases[] = {
      {"a VRM that ignores the offset answers S1's first page again: the repeat ends the scan",
       R"({"action": "ignore_offset", "method": "GET", "path": "/S1/datastores$", "count": 0})",
       {"0", "50"}},
      {"the second site fails after the first was scanned",
       R"({"action": "error", "method": "GET", "path": "/S2/datastores$", "error_code": "10000001",
           "error_des": "VRM-BODY-TEXT"})",
       {"0", "50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults from the previous case are removed first, so only this case's rule applies.
    ASSERT_TRUE(sim_.control("DELETE", "faults"));
    fault(c.rule);
    clear_requests();
    const JSON_RPC_Object answer = call(SCAN, R"({"uuid": "inst-1"})");
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE_ERROR) << dump(answer.to_json());
    EXPECT_EQ(answer.errnum, JSON_RPC_E_INTERNAL_ERROR);
    EXPECT_EQ(answer.errmsg, "Failed to query datastores");
    EXPECT_TRUE(answer.result.is_null());
    // VRM's error text must not reach the JSON-RPC answer.
    EXPECT_EQ(dump(answer.to_json()).find("VRM-BODY-TEXT"), std::string::npos);
    // operator[] gives an empty vector when S1 was never asked, so the comparison still runs.
    EXPECT_EQ(datastore_pages()["S1"], c.s1_pages);
  }
}

// A site with exactly one full page, an empty site and a small one.
class Websvcs_Scan_Pages_Test : public Websvcs_Test {
protected:
  // write_scenario is static, so it can run before the base class is built with its path.
  Websvcs_Scan_Pages_Test() : Websvcs_Test(write_scenario()) {}

  static std::string write_scenario()
  {
    const std::string path = ::testing::TempDir() + "websvcs_scan_pages.json";
    // Site A holds exactly 50 datastores (one full page), B holds none, and C holds 3.
    std::ofstream(path) << R"({
      "sites": [{"id": "A", "name": "full"}, {"id": "B", "name": "empty"}, {"id": "C", "name": "small"}],
      "datastores": [
        {"id": "a", "site": "A", "name": "a", "count": 50},
        {"id": "c", "site": "C", "name": "c", "storageType": "FusionOneStorage", "count": 3}]
    })";
    return path;
  }
};

// With VRM's total a full page ends the site; without it, only an empty page does.
TEST_F(Websvcs_Scan_Pages_Test, AFullSiteEndsAtItsTotalOrAnEmptyPageAndAnEmptySiteIsAnEmptyArray)
{
  struct Case {
    const char* what;
    const char* rule;
    std::vector<std::string> pages;
  } const cases[] = {
      {"VRM gives the total", nullptr, {"A offset=0", "B offset=0", "C offset=0"}},
      {"VRM gives no total",
       R"({"action": "modify", "method": "GET", "path": "/datastores$", "count": 0,
           "remove_keys": ["total"]})",
       {"A offset=0", "A offset=50", "B offset=0", "C offset=0", "C offset=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rules from earlier cases stay in force; here only the second case adds one.
    if (c.rule != nullptr)
      fault(c.rule);
    clear_requests();
    const JSON_RPC_Object answer = call(SCAN, R"({"uuid": "inst-1"})");
    ASSERT_EQ(answer.type, JSON_RPC_Object::TYPE_RESPONSE) << dump(answer.to_json()) << log_text();
    const Object& result = answer.result.get_obj();
    // All three sites appear, and the empty site B is an empty array rather than a missing key.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.at("urn:sites:A").get_array().size(), 50u);
    EXPECT_TRUE(result.at("urn:sites:B").get_array().empty());
    const Array& small = result.at("urn:sites:C").get_array();
    ASSERT_EQ(small.size(), 3u);
    // The third of C's datastores is named "c-3" and keeps the scenario's storage type.
    EXPECT_EQ(str(small[2].get_obj(), "name"), "c-3");
    EXPECT_EQ(str(small[2].get_obj(), "storage_type"), "FusionOneStorage");

    std::vector<std::string> pages;
    for (const std::string& r : requests())
      if (r.find("/datastores?") != std::string::npos)
        pages.push_back(r.substr(r.find("/sites/") + 7, 1) + " " +
                        r.substr(r.find("offset="), r.find('&', r.find("offset=")) - r.find("offset=")));
    EXPECT_EQ(pages, c.pages);
  }
}

} // namespace
} // namespace websvcs_test
