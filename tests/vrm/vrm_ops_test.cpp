// VRM requests on backup resources, volumes, NICs, VMs, datastores and storage devices against
// the simulator: the exact request each one sends as the simulator logged it, what it reads from
// the answer, and how refusals and unreadable answers end (secrets in logged replies masked).
#include "tests/vrm/vrm_fixture.h"

#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "platform/json/json_dump.h"
#include "testbed/fixtures/log_capture.h"

#include <functional>

namespace vrm_test {
namespace {

using fusioncompute::Vrm;

// The site URN names the same site as SITE_URI. DS_URN and PG_URN go into request bodies, so the
// rows compare them as sent. HOST_URN reaches the simulator as a query argument, with its colons
// percent-encoded as %3a, as the expected query of the DSWare row shows.
const char SITE_URN[] = "urn:sites:4F1E2D3C";
const char HOST_URN[] = "urn:sites:4F1E2D3C:hosts:h1";
const char DS_URN[] = "urn:sites:4F1E2D3C:datastores:ds1";
const char PG_URN[] = "urn:sites:4F1E2D3C:portgroups:pg1";

using Ops_Test = Vrm_Test;

// The body a created VM is described by; the operation posts it unchanged.
json_spirit::Object vm_description()
{
  // Built fresh on each call, so the create-VM row can compare the logged body with a second,
  // independent dump of the same description.
  return parse(std::string(R"({"name": "restored-vm", "location": ")") + HOST_URN + R"(",
      "autoBoot": false, "isBindingHost": false, "osOptions": {"osType": "Linux", "osVersion": 1},
      "vmConfig": {"cpu": {"quantity": 2}, "memory": {"quantityMB": 2048},
                   "properties": {"bootFirmware": "BIOS"},
                   "disks": [{"diskName": "d1", "datastoreUrn": ")" + DS_URN + R"(", "pciType": "VIRTIO",
                              "sequenceNum": 1, "quantityGB": 1, "isThin": true}],
                   "nics": []}})")
      .get_obj();
}

// Everything after the last '/'; for "/a/b/v9" that is "v9". Without any '/', rfind gives npos and
// npos + 1 wraps to 0, so the whole string comes back.
std::string last_segment(const std::string& uri)
{
  return uri.substr(uri.rfind('/') + 1);
}

// The rows run in order and hand results on through the variables below. restore.uri feeds the
// release row, vol_uri feeds the attach row, made feeds the delete row, and sd_urn feeds the
// storage-resource row. Each row must leave exactly one logged request with the expected method,
// path, body, query and status 200.
TEST_F(Ops_Test, each_operation_sends_its_request_and_reads_its_answer)
{
  // Logged in, with the log emptied, so the snapshot requests below are the first ones logged.
  auto vrm = session();
  fusioncompute::Create_Snapshot_Task snap;
  snap.name = "for-resources";
  snap.type = "CBTbackup";
  // The snapshot gives loaded.urn, which the TLS backup row sends as both snapUrn1 and snapUrn2.
  // Its requests are cleared by the first row's clear_log.
  ASSERT_TRUE(vrm->create_snapshot(VM_URI, snap));
  fusioncompute::VM_Snapshot loaded;
  ASSERT_TRUE(vrm->query_snapshot(snap.snapshot_uri, loaded));

  // What the operations hand back, for the rows after them.
  fusioncompute::Create_Resource_Task restore;
  // Starts as "unset" so that the prefix check after the loop proves create_volume wrote it.
  std::string vol_uri = "unset";
  fusioncompute::Create_VM_Task made;
  std::string sd_urn;
  std::string ip;
  fusioncompute::Datastore ds;

  // path and body are functions because they are evaluated only after call has run. Only then do
  // restore.uri, vol_uri and made hold the values that earlier rows produced.
  struct Row {
    const char* what;
    std::function<bool()> call;
    const char* method;
    std::function<std::string()> path;
    std::function<std::string()> body;  // JSON text; "null" for none
    std::string query;
  };
  // Wraps a fixed string in a function, so that constant paths and bodies fit the same Row fields
  // as the computed ones.
  const auto text = [](const std::string& s) { return [s] { return s; }; };
  const std::vector<Row> rows = {
      {"backup resource over TLS between two snapshots",
       [&] {
         fusioncompute::Create_Resource_Task t;
         t.type = "CBTBackup";
         t.trans_ip = "10.0.0.5";
         t.delay = 600;
         // ssl_mode true is expected on the wire as transMode "lanssl"; the restore row without it
         // expects "lan". The two snapshot URNs appear as snapUrn1/snapUrn2 only in this row.
         t.ssl_mode = true;
         t.start_snap_urn = loaded.urn;
         t.end_snap_urn = loaded.urn;
         return vrm->create_resource(VOL_URI, t) == 0 && !t.uri.empty();
       },
       "POST", text(std::string(VOL_URI) + "/backupresources"),
       [&] {
         return R"({"ip": "10.0.0.5", "delay": 600, "taskType": "CBTBackup", "transMode": "lanssl",
                    "snapUrn1": ")" + loaded.urn + R"(", "snapUrn2": ")" + loaded.urn + R"("})";
       },
       ""},
      {"restore resource without snapshots",
       [&] {
         // Filled on the outer object, not a local, so the release row can take its uri.
         restore.type = "CBTRestore";
         restore.trans_ip = "10.0.0.5";
         restore.delay = 120;
         return vrm->create_resource(VOL_URI, restore) == 0;
       },
       "POST", text(std::string(VOL_URI) + "/backupresources"),
       text(R"({"ip": "10.0.0.5", "delay": 120, "taskType": "CBTRestore", "transMode": "lan"})"), ""},
      {"release resource", [&] {
         // The release path is rebuilt from VOL_URI plus the last segment of the task URI that
         // create_resource returned.
         return vrm->release_resource(std::string(VOL_URI) + "/backupresources/" + last_segment(restore.uri));
       },
       "DELETE", [&] { return std::string(VOL_URI) + "/backupresources/" + last_segment(restore.uri); },
       text("null"), ""},
      {"create volume",
       [&] {
         fusioncompute::Create_Volume_Task t;
         // The empty uuid is still sent, as "uuid": "". The size 2 and the thin flag become
         // quantityGB and isThin. The row also checks that the task and the out-parameter agree on
         // the volume URI.
         return vrm->create_volume(SITE_URI, "restore-disk", DS_URN, "", "normal", 2, true, t, vol_uri) &&
                t.vol_uri == vol_uri && !t.uri.empty();
       },
       "POST", text(std::string(SITE_URI) + "/volumes"),
       text(std::string(R"({"name": "restore-disk", "datastoreUrn": ")") + DS_URN +
            R"(", "uuid": "", "type": "normal", "quantityGB": 2, "isThin": true})"),
       ""},
      {"attach volume",
       [&] {
         fusioncompute::Attach_Volume_Task t;
         // The volume URN is assembled as SITE_URN + ":volumes:" + the last segment of the URI
         // that the create-volume row returned.
         return vrm->attach_volume(VM_URI, std::string(SITE_URN) + ":volumes:" + last_segment(vol_uri), "VIRTIO",
                                   3, t) &&
                !t.uri.empty();
       },
       "POST", text(std::string(VM_URI) + "/action/attachvol"),
       [&] {
         return std::string(R"({"volUrn": ")") + SITE_URN + ":volumes:" + last_segment(vol_uri) +
                R"(", "pciType": "VIRTIO", "sequenceNum": 3})";
       },
       ""},
      {"NIC without MAC and sequence number",
       [&] {
         fusioncompute::Create_Virtual_Nics_Task t;
         // An empty MAC and sequence -1 leave both keys out of the body; only name and
         // portGroupUrn are sent.
         return vrm->create_virtual_nics(VM_URI, "nic-a", PG_URN, "", -1, t) && !t.uri.empty();
       },
       "POST", text(std::string(VM_URI) + "/virtualNics"),
       text(std::string(R"({"name": "nic-a", "portGroupUrn": ")") + PG_URN + R"("})"), ""},
      {"NIC with MAC and sequence number 0",
       [&] {
         fusioncompute::Create_Virtual_Nics_Task t;
         // Unlike -1, sequence number 0 is sent, together with the MAC.
         return vrm->create_virtual_nics(VM_URI, "nic-b", PG_URN, "28:6e:d4:88:00:09", 0, t);
       },
       "POST", text(std::string(VM_URI) + "/virtualNics"),
       text(std::string(R"({"name": "nic-b", "portGroupUrn": ")") + PG_URN +
            R"(", "mac": "28:6e:d4:88:00:09", "sequenceNum": 0})"),
       ""},
      {"stop safely",
       [&] {
         // The Stop_VM_Task constructor flag picks the mode: false gives "safe" and true gives
         // "force".
         fusioncompute::Stop_VM_Task t(false);
         return vrm->stop_vm(VM_URI, t) && !t.uri.empty();
       },
       "POST", text(std::string(VM_URI) + "/action/stop"), text(R"({"mode": "safe"})"), ""},
      {"stop by force",
       [&] {
         fusioncompute::Stop_VM_Task t(true);
         return vrm->stop_vm(VM_URI, t);
       },
       "POST", text(std::string(VM_URI) + "/action/stop"), text(R"({"mode": "force"})"), ""},
      {"start",
       [&] {
         // Start posts an empty JSON object, not an absent body.
         fusioncompute::Start_VM_Task t;
         return vrm->start_vm(VM_URI, t) && !t.uri.empty();
       },
       "POST", text(std::string(VM_URI) + "/action/start"), text("{}"), ""},
      {"create VM", [&] { return vrm->create_vm(std::string(SITE_URI) + "/vms", vm_description(), made); },
       "POST", text(std::string(SITE_URI) + "/vms"),
       [] { return json_spirit::JSON_Dump(vm_description()).str(); }, ""},
      {"delete the VM made",
       [&] {
         fusioncompute::Vrm_Task t;
         // Checking made.vm_uri first makes a failed create-VM row fail this row at once, instead
         // of calling delete with an empty URI.
         return !made.vm_uri.empty() && vrm->delete_resource(made.vm_uri, t) && !t.uri.empty();
       },
       "DELETE", [&] { return made.vm_uri; }, text("null"), ""},
      {"datastore", [&] { return vrm->query_datastore(std::string(SITE_URI) + "/datastores/ds1", ds); }, "GET",
       text(std::string(SITE_URI) + "/datastores/ds1"), text("null"), ""},
      {"DSWare device of a host",
       [&] { return vrm->query_dsware_store_device(HOST_URN, "dsware-sd", sd_urn); }, "GET",
       text(std::string(SITE_URI) + "/storageunits"), text("null"),
       "hostUrn=urn%3asites%3a4F1E2D3C%3ahosts%3ah1&useState=all&deviceType=4"},
      {"storage resource",
       [&] {
         std::string uri;
         // Turns the storage-device URN found by the previous row into a path; the row expects
         // .../storageresources/sd1.
         return fusioncompute::urn_to_uri(sd_urn, uri) && vrm->query_storage_resource(uri, ip);
       },
       "GET", text(std::string(SITE_URI) + "/storageresources/sd1"), text("null"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clearing the log before each call leaves only this row's request in the log.
    ASSERT_TRUE(sim().clear_log());
    EXPECT_TRUE(row.call());
    const json_spirit::Array entries = log();
    // An ASSERT inside the loop returns from the whole test, so one bad row skips every row after
    // it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(str(entries[0], "method"), row.method);
    EXPECT_EQ(str(entries[0], "path"), row.path());
    // The bodies are compared as parsed JSON, so key order and spacing do not matter. "null"
    // matches a request sent without a body.
    EXPECT_EQ(at(entries[0], "body"), parse(row.body()));
    EXPECT_EQ(str(entries[0], "query"), row.query);
    EXPECT_EQ(at(entries[0], "status").get_int(), 200);
  }
  // The values carried out of the rows must match the simulator's scenario objects.
  EXPECT_EQ(vol_uri.rfind(std::string(SITE_URI) + "/volumes/", 0), 0u);
  EXPECT_EQ(made.vm_uri.rfind(std::string(SITE_URI) + "/vms/", 0), 0u);
  EXPECT_EQ(ds.name, "nfs-1");
  EXPECT_EQ(sd_urn, "urn:sites:4F1E2D3C:storageresources:sd1");
  EXPECT_EQ(ip, "10.9.9.9");
}

TEST_F(Ops_Test, resource_creation_results)
{
  auto vrm = session();
  // create_resource returns 0 on success, VRM's error code when VRM refuses with a readable one,
  // and -1 otherwise.
  const auto create = [&vrm] {
    fusioncompute::Create_Resource_Task t;
    t.type = "CBTRestore";
    t.trans_ip = "10.0.0.5";
    t.delay = 120;
    return vrm->create_resource(VOL_URI, t);
  };
  testbed::Log_Capture cap;
  // A JSON fragment spliced into each fault rule below, which aims every rule at POST
  // .../backupresources.
  const std::string path = R"("method": "POST", "path": "/backupresources$")";

  fault("{" + path + R"(, "action": "error", "http_status": 403, "error_code": "10300412", "error_des": "full"})");
  // A refusal hands back VRM's own code and logs its description.
  EXPECT_EQ(create(), 10300412);
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to create FusionCompute resource, error_code: 10300412, error_des: full.\n"));

  // Codes that do not read as a VRM code are failures, never success.
  for (const char* code : {"0", "-7", "x1"}) {
    // "0", a negative code and letters are all reported as -1, so none of them can pass for
    // success (0).
    fault("{" + path + R"(, "action": "error", "error_code": ")" + code + R"("})");
    EXPECT_EQ(create(), -1) << code;
  }
  // A body that is not JSON also ends as -1.
  fault("{" + path + R"(, "action": "raw", "http_status": 500, "body_text": "oops"})");
  EXPECT_EQ(create(), -1);

  // An answer without a task: refused, and the reply logged without its secrets.
  fault("{" + path + R"(, "action": "modify", "remove_keys": ["taskUri"],
          "set": {"token": "tok-123456", "password": "pw-654321", "hostIP": "10.1.1.1"}})");
  EXPECT_EQ(create(), -1);
  bool found = false;
  // Every captured line must lack both secret values. The parse-failure line must still show
  // hostIP in clear and the token as "******".
  for (const testbed::Log_Line& l : cap.lines()) {
    EXPECT_EQ(l.text.find("tok-123456"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("pw-654321"), std::string::npos) << l.text;
    if (l.text.find("Failed to parse resource: ") != std::string::npos) {
      found = true;
      EXPECT_NE(l.text.find("\"hostIP\":\"10.1.1.1\""), std::string::npos) << l.text;
      EXPECT_NE(l.text.find("\"token\":\"******\""), std::string::npos) << l.text;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(cap.contains(LM_DEBUG, std::string("Creating resources of CBTRestore. vol_uri: ") + VOL_URI));
}

// Each fault targets one operation's path. Output parameters preset to "kept" prove that a failure
// leaves them unchanged.
TEST_F(Ops_Test, refusals_and_unreadable_answers)
{
  auto vrm = session();
  testbed::Log_Capture cap;

  fault(R"({"action": "error", "method": "POST", "path": "/volumes$", "error_code": "10000001", "error_des": "no"})");
  fusioncompute::Create_Volume_Task vt;
  std::string vol_uri = "kept";
  EXPECT_FALSE(vrm->create_volume(SITE_URI, "v", DS_URN, "", "normal", 1, false, vt, vol_uri));
  EXPECT_EQ(vol_uri, "kept");
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to create volume, error_code: 10000001, error_des: no.\n"));

  // A raw 400 body carrying a password: the error is logged as JSON, yet the password value
  // appears in no captured line.
  fault(R"({"action": "raw", "method": "POST", "path": "/attachvol$", "http_status": 400,
            "body_text": "{\"errorCode\": \"10000001\", \"errorDes\": \"x\", \"password\": \"p4ss-word\"}"})");
  fusioncompute::Attach_Volume_Task at_task;
  EXPECT_FALSE(vrm->attach_volume(VM_URI, "urn:sites:4F1E2D3C:volumes:vol2", "VIRTIO", 2, at_task));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to attach volume: {"));
  EXPECT_EQ(cap.count("p4ss-word"), 0u);

  fault(R"({"action": "error", "method": "POST", "path": "/action/start$", "error_code": "10400001"})");
  fusioncompute::Start_VM_Task start;
  EXPECT_FALSE(vrm->start_vm(VM_URI, start));
  EXPECT_TRUE(cap.contains(LM_ERROR, std::string("Failed to start the FusionCompute VM[") + VM_URI +
                                         "]: {\"errorCode\":\"10400001\""));

  fault(R"({"action": "error", "method": "POST", "path": "/virtualNics$", "error_code": "10000004", "error_des": "pg"})");
  fusioncompute::Create_Virtual_Nics_Task nic;
  EXPECT_FALSE(vrm->create_virtual_nics(VM_URI, "nic-x", PG_URN, "", -1, nic));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to create virtual nics named 'nic-x', error_code: 10000004, error_des: pg.\n"));

  // Without "uri" in the create-VM answer, the task cannot be parsed and the call fails.
  fault(R"({"action": "modify", "method": "POST", "path": "/vms$", "remove_keys": ["uri"]})");
  fusioncompute::Create_VM_Task vm_task;
  EXPECT_FALSE(vrm->create_vm(std::string(SITE_URI) + "/vms", vm_description(), vm_task));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse task of creating VM.\n"));

  // An array where an object is expected fails the delete at the emergency level.
  fault(R"({"action": "raw", "method": "DELETE", "path": "/vms/", "http_status": 200, "body_text": "[]"})");
  fusioncompute::Vrm_Task del;
  EXPECT_FALSE(vrm->delete_resource(std::string(SITE_URI) + "/vms/i-00000002", del));
  EXPECT_TRUE(cap.contains(LM_EMERGENCY, ", rsp is not object!\n"));

  fusioncompute::Datastore ds;
  // No fault rule is set here; the failure comes from the simulator's own answer for this path.
  EXPECT_FALSE(vrm->query_datastore(std::string(SITE_URI) + "/datastores/none", ds));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to query datastore.\n"));

  std::string sd_urn;
  // A name that matches no storage unit fails without any fault rule.
  EXPECT_FALSE(vrm->query_dsware_store_device(HOST_URN, "no-such-device", sd_urn));
  // A unit without "sdUrn" before the one asked for fails the whole query.
  fault(R"({"action": "modify", "method": "GET", "path": "/storageunits$",
            "set": {"storageUnits": [{"sdName": "other"}, {"sdName": "dsware-sd", "sdUrn": "u"}]}})");
  EXPECT_FALSE(vrm->query_dsware_store_device(HOST_URN, "dsware-sd", sd_urn));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to parse dsware store device: "));

  std::string ip = "kept";
  // An empty storage-device URI fails, the log names the empty sd_uri, and ip keeps its value.
  EXPECT_FALSE(vrm->query_storage_resource("", ip));
  EXPECT_TRUE(cap.contains(LM_ERROR, "Failed to query storage resource, sd_uri: .\n"));
  EXPECT_EQ(ip, "kept");
}

TEST_F(Ops_Test, argument_checks_send_nothing)
{
  // A logged-in session, so each failure here comes from an argument check and not from a missing
  // token.
  auto vrm = session();
  struct Row {
    const char* message;
    std::function<bool()> call;  // true when the call failed
  };
  // The task and output objects are shared by the rows; only the return value and the log message
  // are checked.
  fusioncompute::Create_Volume_Task vt;
  fusioncompute::Attach_Volume_Task at_task;
  fusioncompute::Create_Virtual_Nics_Task nic;
  fusioncompute::Create_Resource_Task res;
  fusioncompute::Stop_VM_Task stop(false);
  fusioncompute::Create_VM_Task vm_task;
  fusioncompute::Vrm_Task task;
  fusioncompute::Datastore ds;
  std::string out;
  const Row rows[] = {
      {"vol_uri is empty:", [&] { return vrm->create_resource("", res) == -1; }},
      {"resource_uri is empty:", [&] { return !vrm->release_resource(""); }},
      {"site is empty:", [&] { return !vrm->create_volume("", "n", DS_URN, "", "normal", 1, true, vt, out); }},
      {"name is empty:", [&] { return !vrm->create_volume(SITE_URI, "", DS_URN, "", "normal", 1, true, vt, out); }},
      {"datastore_urn is empty:", [&] { return !vrm->create_volume(SITE_URI, "n", "", "", "normal", 1, true, vt, out); }},
      {"type is empty:", [&] { return !vrm->create_volume(SITE_URI, "n", DS_URN, "", "", 1, true, vt, out); }},
      {"quantity_gb(0) <= 0", [&] { return !vrm->create_volume(SITE_URI, "n", DS_URN, "", "normal", 0, true, vt, out); }},
      {"pci_type is empty:", [&] { return !vrm->attach_volume(VM_URI, "urn", "", 1, at_task); }},
      {"Invalid sequence num : 0.\n", [&] { return !vrm->attach_volume(VM_URI, "urn", "VIRTIO", 0, at_task); }},
      {"port_group_urn is empty:", [&] { return !vrm->create_virtual_nics(VM_URI, "n", "", "", -1, nic); }},
      {"vm_uri is empty:", [&] { return !vrm->stop_vm("", stop); }},
      {"vm_uri is empty:", [&] { return !vrm->create_vm("", json_spirit::Object(), vm_task); }},
      {"resource_uri is empty:", [&] { return !vrm->delete_resource("", task); }},
      {"datastore_uri is empty:", [&] { return !vrm->query_datastore("", ds); }},
      {"target_sd_name is empty:", [&] { return !vrm->query_dsware_store_device(HOST_URN, "", out); }},
      {"Failed to query site from host[urn:bogus].\n", [&] { return !vrm->query_dsware_store_device("bogus", "sd", out); }},
  };
  // Each row has its own capture, so a message cannot be matched from an earlier row's output.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    testbed::Log_Capture cap;
    EXPECT_TRUE(row.call());
    EXPECT_TRUE(cap.contains(row.message));
  }
  // The loop never clears the request log, so one empty log shows that no row sent a request.
  EXPECT_TRUE(log().empty());
}

} // namespace
} // namespace vrm_test
