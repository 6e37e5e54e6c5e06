#pragma once
// One consistent set of test peers for a backup or restore: the VRM simulator whose DSWare disks
// are volumes of the VBS fake and whose FusionOne disks are RBD images in the ctest Ceph cluster,
// CNA disk servers (plain and TLS) serving its NFS disk files, and the backup-server fake serving
// the storage rows of this agent host. Starting a World sets the VBS tool's environment
// (FC_VBS_CLI, FC_VBS_DEVICE_FOLDER, VBS_FAKE_ROOT) and the CA that the simulator's and the fake's
// HTTPS listeners share (FC_TLS_CA_FILE) for this process; its destructor stops every
// peer, removes their folders and images and puts the environment back (docs/world.md).
#include "platform/host/host_settings.h"
#include "platform/json/json_spirit_value.h"
#include "testbed/cna_server/cna_server.h"
#include "testbed/vrm_sim/vrm_sim_process.h"
#include "testbed/world/backupd_fake_process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

struct World_Options {
  std::string scenario;  // empty: the world scenario (world_scenario())
  bool ceph = true;      // use the ctest Ceph cluster ($FC_CEPH_DIR) when there is one
  unsigned long long vbs_block_size = 0;  // block size of the VBS volumes made (0: the fake's)
};

class World {
public:
  // testbed/world/world.json: a site with NFS, DSWARE and FusionOne datastores and a VM with a
  // disk of each kind.
  static std::string world_scenario();
  // Ids of that scenario.
  static constexpr const char* SITE = "W0RLD001";
  static constexpr const char* VM = "i-00000001";
  static constexpr const char* NFS_VOLUME = "vol-nfs";
  static constexpr const char* DSWARE_VOLUME = "vol-dsware";
  static constexpr const char* FUSIONONE_VOLUME = "vol-f1";

  explicit World(World_Options options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts every peer. False, with error() set, when one does not start.
  bool start();
  const std::string& error() const { return error_; }

  // After a successful start.
  Vrm_Sim_Process& vrm() { return *sim_; }
  const Vrm_Sim_Process& vrm() const { return *sim_; }
  const cna::Server& cna(bool tls) const { return tls ? *cna_tls_ : *cna_plain_; }
  // Tests inject faults through faults() of the running servers.
  cna::Server& cna(bool tls) { return tls ? *cna_tls_ : *cna_plain_; }
  Backupd_Fake_Process& backupd() { return *backupd_; }
  const Backupd_Fake_Process& backupd() const { return *backupd_; }

  // Whether FusionOne disks are RBD images; when not, why (say it when skipping).
  bool has_ceph() const { return !ceph_conf_.empty(); }
  const std::string& no_ceph_reason() const { return no_ceph_; }
  const std::string& ceph_conf() const { return ceph_conf_; }
  const std::string& ceph_pool() const { return ceph_pool_; }
  const std::string& vbs_root() const { return vbs_root_; }

  // This agent host as the servants see it: its id and access key, and the backup-server fake
  // as its backup server (HTTPS with tls, trusting backupd().ca_file()).
  const std::string& host_id() const { return host_id_; }
  const std::string& access_key() const { return access_key_; }
  Host_Settings_Data host_settings(bool tls) const;
  // The storage rows the fake serves for this host: one registered row per FusionOne datastore of
  // the scenario, naming the Ceph configuration and user "admin".
  const json_spirit::Array& storage_rows() const { return rows_; }

  // The simulator's control interface on disks of any kind: volume by id, URN or URI; snapshot
  // (optional) by VM snapshot id, URN or URI or by volume snapshot uuid.
  bool write_disk(const std::string& volume, uint64_t offset, const std::string& bytes) const;
  bool read_disk(const std::string& volume, uint64_t offset, uint64_t length, std::string& bytes,
                 const std::string& snapshot = "") const;
  // Puts the VM (by id) into a state of VRM's at once ("stopped", "running", "pause", ...).
  bool set_vm_status(const std::string& vm_id, const std::string& status) const;
  // The digest testbed::disk_digest makes of a disk file (testbed/fixtures/disk_digest.h), of the
  // whole volume or its snapshot, made by the simulator from the blocks its storage holds data
  // in: two disks of one size get one digest exactly when they hold the same bytes.
  bool disk_digest(const std::string& volume, std::string& digest, const std::string& snapshot = "") const;
  // The volume as /control/state describes it ("backend", "device", "volumeUrl", "size", ...);
  // empty when there is none.
  // Volume by id, URN or URI.
  json_spirit::Object volume_state(const std::string& volume) const;

private:
  bool find_ceph_();
  bool make_rows_(const std::string& scenario);
  void set_env_(const char* name, const std::string& value);

  World_Options options_;
  std::string host_id_;
  std::string access_key_;
  std::string ceph_conf_;
  std::string ceph_pool_ = "rbd";
  std::string no_ceph_;
  std::string vbs_root_;
  json_spirit::Array rows_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::unique_ptr<Vrm_Sim_Process> sim_;
  std::unique_ptr<cna::Server> cna_plain_;
  std::unique_ptr<cna::Server> cna_tls_;
  std::unique_ptr<Backupd_Fake_Process> backupd_;
  std::string error_;
};

} // namespace testbed
