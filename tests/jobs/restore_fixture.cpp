/*
 * Runs one backup of vm-alpha and vm-beta under "res-r" and caches each VM's backed-up set, read
 * back from the catalog, in the static sets_ so that later tests of the suite reuse it. SetUp
 * skips the test when the servants' svc.conf names no restore servant. The digest helpers read the
 * simulated VRM's disk files: snapshot_hashes reads the snapshot image of each backed-up volume,
 * and disk_hashes reads each volume of a simulator VM. entry and restore_source build the restore
 * source JSON as text.
 */
#include "restore_fixture.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/catalog/catalog_db.h"
#include "platform/json/json_parser.h"
#include "testbed/fixtures/disk_digest.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace jobs_test {

// Shared by every test in the process; once it is non-empty, SetUp does not run the backup again.
std::map<std::string, FusionCompute_Backup_Set> Restore_Job_Test::sets_;

// With no ':', rfind returns npos, and npos + 1 wraps to 0, so the whole string is returned;
// "urn:sites:S:volumes:vol-a" gives "vol-a".
std::string last_segment(const std::string& s) { return s.substr(s.rfind(':') + 1); }

std::string text(const json_spirit::Value& v, const char* key)
{
  // Returning "" here keeps a non-object value from reaching get_obj.
  if (v.type() != json_spirit::obj_type)
    return std::string();
  return json_spirit::object_get_or_default(v.get_obj(), key, "");
}

void Restore_Job_Test::SetUp()
{
  Job_World_Test::SetUp();
  if (HasFatalFailure())
    return;
  // With FC_BINARY_DIR unset, the path is relative to the working directory; a file that cannot be
  // opened reads as empty, so the test is skipped.
  std::ifstream conf(std::string(std::getenv("FC_BINARY_DIR") != nullptr ? std::getenv("FC_BINARY_DIR") : ".") +
                     "/host/servant/svc.conf");
  const std::string servants((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  if (servants.find("fusioncompute_servant_restore") == std::string::npos)
    GTEST_SKIP() << "the servants' svc.conf names no restore servant (host/starter/CMakeLists.txt)";
  if (!sets_.empty())
    return;
  const std::string source = R"({"id": "res-r", "entries": [
      {"type": "VirtualMachine", "name": "vm-alpha", "url": ")" + url("/vms/i-00000001") + R"("},
      {"type": "VirtualMachine", "name": "vm-beta", "url": ")" + url("/vms/i-00000002") + R"("}]})";
  Agent_Run run({"run-job", definition("restore-src", "backup", source, "{}")});
  ASSERT_EQ(run.wait(), 0) << run.report();
  // operator[] default-constructs the map slot before load_set fills it.
  for (const char* uuid : {ALPHA, BETA})
    ASSERT_TRUE(load_set(uuid, "res-r", sets_[uuid]));
}

bool Restore_Job_Test::load_set(const std::string& vm_uuid, const std::string& resource,
                                FusionCompute_Backup_Set& set)
{
  catalog::Catalog_DB db;
  std::vector<catalog::Set_Row> rows;
  json_spirit::Value v;
  // Each step short-circuits, so a closed catalog, no rows, or an unparsable record gives false;
  // the last row returned is the one loaded.
  return db.open(catalog::Catalog_DB::default_path(), 30) &&
         db.sets_of_vm("fusioncompute", vm_uuid, resource, rows) && !rows.empty() &&
         json_spirit::read(rows.back().record, v) && v.type() == json_spirit::obj_type &&
         fusioncompute::load_backup_set(v.get_obj(), set);
}

std::map<std::string, std::string> Restore_Job_Test::snapshot_hashes(const FusionCompute_Backup_Set& set)
{
  std::map<std::string, std::string> out;
  for (const FusionCompute_Backup_Set::Volume& vol : set.volumes) {
    const std::string file = world().vrm().data_dir() + "/snapshots/" + last_segment(set.snapshot_urn) +
                             "/" + last_segment(vol.urn) + ".img";
    // quantity is in GiB, so shifting by 30 gives bytes; for example, 2 becomes 2147483648, which
    // is the length digested.
    out[last_segment(vol.urn)] =
        testbed::disk_digest(file, static_cast<unsigned long long>(vol.quantity) << 30);
  }
  return out;
}

json_spirit::Object Restore_Job_Test::vm_named(const std::string& name)
{
  const json_spirit::Object state = sim_state();
  // Returns the first VM with that name; vms_named counts every VM with that name.
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (text(v, "name") == name)
      return v.get_obj();
  return json_spirit::Object();
}

std::size_t Restore_Job_Test::vms_named(const std::string& name)
{
  std::size_t n = 0;
  const json_spirit::Object state = sim_state();
  for (const json_spirit::Value& v : state.at("vms").get_array())
    if (text(v, "name") == name)
      ++n;
  return n;
}

std::vector<std::string> Restore_Job_Test::disk_hashes(const json_spirit::Object& vm)
{
  std::vector<std::string> out;
  for (const json_spirit::Value& id : vm.at("volumes").get_array()) {
    unsigned long long size = 0;
    // volume_file fills size, which sets how many bytes are digested.
    const std::string file = volume_file(id.get_str(), size);
    out.push_back(testbed::disk_digest(file, size));
  }
  return out;
}

std::string Restore_Job_Test::restore_source(const std::string& entries, const std::string& id)
{
  return R"({"id": ")" + id + R"(", "entries": [)" + entries + "]}";
}

std::string Restore_Job_Test::entry(const char* name, const char* id, const char* uuid,
                                    const std::string& target_name, const std::string& target_uri,
                                    const std::string& extra)
{
  // extra is spliced straight after restore_vm_uri's closing quote inside "options", so it must
  // begin with a comma, as the NIC mapping in the tests does.
  return std::string(R"({"source": {"vm_name": ")") + name + R"(", "vm_uri": "/service/sites/)" +
         SITE + "/vms/" + id + R"(", "vm_uuid": ")" + uuid + R"("},
           "options": {"location_urn": "urn:sites:)" + SITE + R"(:clusters:c1",
                       "restore_timepoint": "", "restore_vm_name": ")" + target_name + R"(",
                       "restore_vm_uri": ")" + target_uri + "\"" + extra + "}}";
}

} // namespace jobs_test
