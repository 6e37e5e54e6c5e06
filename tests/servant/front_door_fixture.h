#pragma once
// The backup servant's front door against the test world: the VM "vm-nfs-only" (one NFS disk)
// of testbed/world/world.json, the backup-server fake serving storage rows that carry
// credentials no log may show, a storage pool, and helpers that make requests, the job's files,
// and read back what a backup left (catalog set, chunk images compared with the disk).
#include "backup/backup_set/common/fusioncompute_backup_set.h"
#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_progress_info.h"
#include "platform/jsonrpc/json_rpc_channel.h"
#include "platform/jsonrpc/json_rpc_object.h"
#include "testbed/world/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace front_door_test {

inline const char* const METHOD = "fusioncompute.servant.backup";
inline const char* const VM_URI = "/service/sites/W0RLD001/vms/i-00000002";
inline const char* const VM_UUID = "5c1d0e2a-0000-4000-8000-000000000002";
inline const char* const VM_NAME = "vm-nfs-only";
inline const char* const VOLUME = "vol-nfs-2";

// Credentials the storage rows carry; no log line may show one.
extern const std::vector<std::string> ROW_SECRETS;

// A channel that keeps what is sent and the VM's progress state at the moment of each send.
class Recording_Channel : public JSON_RPC_Channel {
public:
  Recording_Channel(std::string def_id, std::string vm_uuid)
    : def_id_(std::move(def_id)), vm_uuid_(std::move(vm_uuid)) {}
  int send(const JSON_RPC_Object& obj) override;

  std::vector<JSON_RPC_Object> sent;
  std::vector<int> state_at_send;  // -1: no progress file

private:
  std::string def_id_;
  std::string vm_uuid_;
};

// An HTTP server on 127.0.0.1 that answers every request with 200 and one fixed body; it counts
// the requests.
class Fixed_Answer_Server {
public:
  explicit Fixed_Answer_Server(std::string body);
  ~Fixed_Answer_Server();
  Fixed_Answer_Server(const Fixed_Answer_Server&) = delete;
  Fixed_Answer_Server& operator=(const Fixed_Answer_Server&) = delete;
  bool start();
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

private:
  void serve_i();

  std::string body_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class Front_Door_Test : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static testbed::World& world() { return *world_; }

  // Backup parameters of the VM: a fresh def id and activity id per call; the backup server
  // reached over HTTPS (tls) or plain HTTP.
  fusioncompute::VM_Backup_Param params(bool tls_backupd);
  static json_spirit::Value to_json(const fusioncompute::VM_Backup_Param& p);
  static JSON_RPC_Object_var request(const json_spirit::Value& params, int id = 7);
  // The job activity and the progress file, as the job would create them.
  void make_job_files(const std::string& def_id);
  fusioncompute::VM_Progress_Info progress(const std::string& def_id);

  // Storage rows for the fake: the given ones, with this host's uuid set where absent.
  void serve_rows(json_spirit::Array rows);
  // A registered row that carries credentials (ROW_SECRETS), for the datastore urn.
  json_spirit::Object secret_row(const std::string& urn, const std::string& name);

  // The set committed by the job definition (its images lie at <host id>/<def id>), or nothing.
  bool find_set(const std::string& def_id, FusionCompute_Backup_Set& out);
  // The set holds exactly the 2 MiB blocks of the disk that have data, byte for byte as the disk
  // holds them now (nothing wrote to it since the snapshot).
  void expect_set_matches_disk(const FusionCompute_Backup_Set& set);

  static std::unique_ptr<testbed::World> world_;
  static std::string start_error_;
  static std::string pool_dir_;
  static int next_id_;
};

} // namespace front_door_test
