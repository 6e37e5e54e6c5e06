#pragma once
// One run of the demo: start the VRM simulator and a TLS CNA disk server, log in with a stored
// VRM account, list and load a VM, write a pattern into its first disk, snapshot the VM, open a
// backup resource for the disk, read the whole disk through the CNA client and compare it with
// the simulator's disk file, then release, delete, log out and stop the peers. One line per
// step on stdout; the first failure ends the run, and what was made is cleaned up on the way
// out.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"
#include "backup/fusioncompute/agent/common/fusioncompute_vm.h"
#include "backup/fusioncompute/agent/resource/normal_resource.h"
#include "testbed/cna_server/cna_server.h"
#include "testbed/demo/disk_check.h"
#include "testbed/vrm_sim/vrm_sim_process.h"

#include <memory>
#include <string>
#include <vector>

namespace demo {

class Demo {
public:
  explicit Demo(std::string scenario);
  // Releases the resource and deletes the snapshot when a failed run left them.
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // True when every step passed; else error() says which failed and why.
  bool run();
  const std::string& error() const { return error_; }

private:
  bool start_peers();
  bool log_in();
  bool pick_vm();
  bool write_pattern();
  bool snapshot();
  bool open_resource();
  bool read_disk();
  bool release_resource();
  bool delete_snapshot();
  bool log_out();
  bool stop_peers();

  bool fail(const std::string& why);
  // The simulator's file of the volume with this URN, from its state.
  bool volume_file(const std::string& urn, std::string& path);
  const fusioncompute::Volume& disk() const { return *vm_.volumes().front(); }

  std::string const scenario_;
  std::string error_;
  std::unique_ptr<testbed::Vrm_Sim_Process> sim_;
  std::unique_ptr<testbed::cna::Server> cna_;
  fusioncompute::FusionCompute_VCenter vc_;
  fusioncompute::FusionCompute_VM vm_;
  std::vector<Patch> patches_;
  bool snapshot_live_ = false;
  std::unique_ptr<fusioncompute::Normal_Resource> resource_;
};

} // namespace demo
