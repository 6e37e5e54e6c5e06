#pragma once
// A VRM simulator with a VM of two NFS disks (tests/servant/two_nfs_disks.json), CNA disk
// servers (plain and TLS) serving the simulator's disk files, the job activity and progress
// files a backup servant expects, a storage pool folder, and helpers that read back what a
// backup left: the catalog's sets, the chunk images, the simulator's snapshots and resources.
#include "../vcenter/vcenter_fixture.h"

#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "platform/client_io/block.h"
#include "platform/job/job_activity.h"
#include "testbed/cna_server/cna_server.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servant_test {

class Servant_Test : public vcenter_test::Vcenter_Test {
protected:
  static const std::string VM1;
  static const std::string VM_INDEP;

  Servant_Test();
  void SetUp() override;
  void TearDown() override;

  // Backup parameters of the VM at vm_uri: a fresh def id and activity id per call.
  fusioncompute::VM_Backup_Param params(const std::string& vm_uri, bool tls);
  // The job activity and the progress file of (def_id, vm uuid), as the job would create them.
  void make_job_files(const std::string& def_id, const std::string& vm_uuid);
  fusioncompute::VM_Progress_Info progress(const std::string& def_id, const std::string& vm_uuid);
  void set_job_state(const std::string& def_id, Job_State state);

  // Fills ranges of the disk (volume id) with bytes from a seeded generator.
  void write_random(const std::string& volume, unsigned long long offset, std::size_t length,
                    unsigned seed);

  // The sets of the VM the catalog holds, oldest first ("restore2"-independent: every set).
  std::vector<FusionCompute_Backup_Set> sets_of(const std::string& vm_uuid);
  // The stored record of one set.
  json_spirit::Object record_of(const std::string& vm_uuid, const std::string& set_uuid);
  // Every stored range of one chunk image, read back through the image reader.
  bool read_image(const std::string& path_in_pool, std::map<unsigned long long, std::string>& out,
                  std::string& error);
  // Every file below the pool folder (chunk images and anything else left behind).
  std::vector<std::string> pool_files();
  // The simulator's copy of a volume snapshot.
  std::string snapshot_file(const std::string& snapshot_urn, const std::string& volume_id);
  json_spirit::Object sim_state();

  // Checks a committed set against the simulator's snapshot: the pieces name every chunk, the
  // images hold exactly the 2 MiB blocks of each disk with data, byte for byte.
  void expect_set_matches_snapshot(const FusionCompute_Backup_Set& set);

  std::unique_ptr<testbed::cna::Server> plain_;
  std::unique_ptr<testbed::cna::Server> tls_;
  std::string ca_file_;
  std::string pool_dir_;
  std::string host_id_ = "a1b2c3d4-0000-4000-8000-00000000000a";
  // Across the program's tests: the catalog and the pool outlive each test, and a run of a
  // definition id must never meet an earlier run's pieces in its folder.
  static int next_id_;
};

} // namespace servant_test
