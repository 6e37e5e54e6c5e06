// Which snapshots the sweep may ever delete: ours, of the backup type, below the VM.
#include "backup/fusioncompute/agent/common/snapshot_manager.h"
#include "backup/fusioncompute/agent/servant/snapshot_sweep.h"

#include <gtest/gtest.h>

namespace {

using namespace fusioncompute;

TEST(Snapshot_Sweep, only_our_backup_snapshots_qualify)
{
  const std::string vm_uri = "/service/sites/S1/vms/i-0001";
  // Built with snapshot_name from a VM name, a stamp and the type, so it has the form the sweep
  // accepts.
  const std::string ours = snapshot_name("web-01", 1700000000, "CBTbackup");
  // One snapshot as the sweep sees it, with own telling whether it may be deleted.
  struct Case {
    const char* what;
    std::string uri;
    std::string type;
    std::string name;
    bool own;
  } cases[] = {
    {"ours", vm_uri + "/snapshots/42", "CBTbackup", ours, true},
    {"ours, the VM renamed since", vm_uri + "/snapshots/42", "CBTbackup", "old name-varnel-20240101_000000-CBTbackup", true},
    {"a restore's safety snapshot", vm_uri + "/snapshots/42", "normal", snapshot_name("web-01", 1700000000, "normal"), false},
    {"safety name form, backup type", vm_uri + "/snapshots/42", "CBTbackup", snapshot_name("web-01", 1700000000, "normal"), false},
    {"a user's snapshot", vm_uri + "/snapshots/42", "normal", "before upgrade", false},
    {"another product's backup snapshot", vm_uri + "/snapshots/42", "CBTbackup", "nightly-CBTbackup", false},
    {"stamp not digits", vm_uri + "/snapshots/42", "CBTbackup", "web-varnel-2024010x_000000-CBTbackup", false},
    {"no VM name", vm_uri + "/snapshots/42", "CBTbackup", "-varnel-20240101_000000-CBTbackup", false},
    {"another VM's", "/service/sites/S1/vms/i-0002/snapshots/42", "CBTbackup", ours, false},
    {"a VM whose uri extends this one", vm_uri + "5/snapshots/42", "CBTbackup", ours, false},
    {"no snapshot id", vm_uri + "/snapshots/", "CBTbackup", ours, false},
  };
  // Only the uri is set: each case's own flag depends on its snapshot uri being this uri plus
  // "/snapshots/" and a non-empty id, so "i-00015" or another VM fails.
  FusionCompute_VM vm;
  vm.uri(vm_uri);
  for (const Case& c : cases) {
    // Names the failing case, since every case runs in one test.
    SCOPED_TRACE(c.what);
    VM_Snapshot s;
    s.uri = c.uri;
    s.type = c.type;
    s.name = c.name;
    EXPECT_EQ(is_own_backup_snapshot(vm, s), c.own);
  }
}

} // namespace
