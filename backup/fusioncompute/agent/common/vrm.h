#pragma once
// One authenticated REST session with one VRM. It owns the HTTP client bound to the VRM's host
// and port, logs in through its token holder, keeps the token fresh by itself, and sends GET,
// POST, PUT and DELETE requests carrying the token and the Accept value of the API version it
// logged in with. Every VRM operation of the plug-in is a method of this class.
//
// Calling order: construct; get_login_uri; login with one version and its URI; then any verb or
// operation; destroying the session logs out.
//
// Threads may share a session (the disk workers of one VM renew their backup resources at
// once): the token state is locked inside Vrm_Token, the HTTP client carries concurrent
// requests, and a request that VRM refuses because the token expired on its side is sent once
// more after a fresh login.
#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/vm_snapshot.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vrm_token.h"
#include "backup/qorv/key_value.h"
#include "platform/http/json_restful_client.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fusioncompute {

// VRM result codes the plug-in tells apart.
enum {
  VRM_ERR_OK = 0,
  VRM_ERR_INVALID_AUTH = 10100103,
  VRM_ERR_LOCK_ACCOUNT = 10100113,
  VRM_ERR_ACCOUNT_LOCKED = 10100116,
  VRM_ERR_ACCOUNT_DISABLED = 10100117,
  VRM_ERR_ACCOUNT_AUTO_LOCKED = 10100118,
  VRM_ERR_SNAP_NOT_FOUND = 10300109,
  VRM_ERR_SNAP_DELETE_FORBIDDEN = 10300015,
};

// The state of a VRM task as the plug-in reads it. Scoped: UNKNOWN is also a storage kind.
enum class Task_Status { SUCCESS = 0, READY = 1, FAILED = 2, CANCELLING = 3, UNKNOWN = 4 };

using Task_Status_Entry = Key2_Value_T<Task_Status>;
// "success", "ready", "FAILED", "CANCELLING" (compared exactly), then the UNKNOWN row.
extern const Task_Status_Entry TASK_STATUS_TABLE[];

class Vrm {
public:
  // API version -> login URI, from the greatest version text down (plain string order).
  using Ver_Uri_Map = std::map<std::string, std::string, std::greater<std::string>>;
  // The cancel test of a task wait: true ends the wait.
  using Cancel_Callback = std::function<bool()>;

  // What a look at a snapshot found.
  enum class Snapshot_Look {
    FOUND = 0,      // the snapshot record holds VRM's answer
    NOT_FOUND = 1,  // VRM answered that it does not exist (404 or its snapshot-not-found code)
    FAILED = 2,     // anything else: no answer, another refusal, an answer that does not load
  };

  enum class DELETE_SNAP_RESULT {
    SUCCESS = 0,           // accepted; the task URI is in the task record
    NOT_FOUND = 1,         // the snapshot no longer exists (404 or its code): logged as gone
    DELETE_FORBIDDEN = 2,  // VRM forbids deleting it
    RETRY = 3,             // anything else: ask again later
  };

  enum {
    DEFAULT_IDLE_CONNECTIONS = 3,
    DEFAULT_SOCKET_SEND_TIMEOUT = 120,
    DEFAULT_SOCKET_RECV_TIMEOUT = 120,
    DEFAULT_SOCKET_CONN_TIMEOUT = 120,
  };

  // HTTPS when ssl. A session whose HTTP client cannot be made is logged once and fails every
  // request afterwards.
  Vrm(const char* host, uint16_t port, bool ssl);
  // Logs out.
  ~Vrm();
  Vrm(const Vrm&) = delete;
  Vrm& operator=(const Vrm&) = delete;

  // The text shown for a login result.
  static void login_error_msg(int err, std::string& msg);
  // Whether a login's code is VRM's verdict on the account (wrong password, locked, disabled),
  // which has a text of its own and which no other API version can cure.
  static bool is_account_refusal(int rc);

  // --- login and token -------------------------------------------------------------------------

  // Adds VRM's versions and their login URIs to the map (never cleared); no token is used.
  // `reason`, when given, receives why VRM could not be asked (the transport's reason or the
  // HTTP status).
  bool get_login_uri(Ver_Uri_Map& ver_uris_, std::string* reason = nullptr);
  // 0, -1, or VRM's error code (always above 0).
  int login(const char* ver, const char* uri, const char* user, const char* password);
  // What the last login, which returned `rc`, came to for the person who reads it: "Failed to
  // reach VRM at <host>:<port>: <the transport's reason>." when its request got no answer; "VRM
  // at <host>:<port> answered the login with HTTP status <5xx>[ and error code <rc>]." when VRM
  // failed it without refusing the account; else login_error_msg's text.
  std::string login_failure(int rc) const;
  // Whether a token can be had now; may log in again.
  bool logged_in();
  bool logout();

  // --- verbs: true when VRM accepted the request; the reply then holds its answer, else VRM's
  // error body when it sent one. encoded: the URI's query is already URL-encoded. status, when
  // given, receives the HTTP status of VRM's answer, 0 when none came (nothing sent, or the
  // transport failed: such failures are logged with the transport's reason). ------------------

  bool get(const char* uri, json_spirit::Value& res, bool encoded, int* status = nullptr);
  bool put(const char* uri, const json_spirit::Value& params, json_spirit::Value* resp);
  bool post(const char* uri, const json_spirit::Value& params, json_spirit::Value& resp);
  // The body, when given, goes with the DELETE.
  bool del(const char* uri, const json_spirit::Value* params, json_spirit::Value* resp,
           int* status = nullptr);

  // --- tasks -----------------------------------------------------------------------------------

  // Polls task.uri until VRM reports it done (true, task.success set), failed or cancelling,
  // until cb() answers true, or until the pauses (1, 2, 4 ... at most 60 s) would pass timeout.
  bool wait_task(Vrm_Task& task, Cancel_Callback cb, time_t timeout);
  static const char* task_status_to_str(Task_Status task_status);
  static Task_Status str_to_task_status(const char* str);

  // --- snapshots and changed blocks ------------------------------------------------------------

  // The number of changed blocks in the range, or -1; with bitmap, VRM's bitmap as hex text.
  int query_differential_bitmap(const std::string& vol_uri, const std::string& snap_uuid,
                                const std::string& create_time, const std::string& chg_id,
                                uint64_t start_blk, uint64_t blk_num, std::string* bitmap);
  // A snapshot VRM made but whose task URI is missing from the answer is deleted again.
  bool create_snapshot(const std::string& vm_uri, Create_Snapshot_Task& task);
  bool query_snapshot(const std::string& snapshot_uri, VM_Snapshot& vm_snap);
  // A look that tells a snapshot that does not exist from a look that fails, for a caller to
  // whom a snapshot that is gone is no error: logs nothing at LM_ERROR but what a transport
  // failure or an answer that does not read logs on its way. why, when given, receives VRM's
  // reason of a failed look.
  Snapshot_Look look_snapshot(const std::string& snapshot_uri, VM_Snapshot& vm_snap,
                              std::string* why = nullptr);
  DELETE_SNAP_RESULT delete_snapshot(const std::string& snapshot_uri, Delete_Snapshot_Task& task);
  bool restore_by_snapshot(const std::string& snapshot_uri, Restore_By_Snapshot_Task& task);

  // --- backup resources, volumes, NICs, VMs, datastores ----------------------------------------

  // 0, VRM's error code (above 0), or -1.
  int create_resource(const std::string& vol_uri, Create_Resource_Task& task);
  bool release_resource(const std::string& resource_uri);
  bool create_volume(const std::string& site, const std::string& name,
                     const std::string& datastore_urn, const std::string& uuid,
                     const std::string& type, uint32_t quantity_gb, bool thin,
                     Create_Volume_Task& task, std::string& vol_uri);
  bool attach_volume(const std::string& vm_uri, const std::string& vol_urn,
                     const std::string& pci_type, uint32_t sequence_num, Attach_Volume_Task& task);
  // mac is left out when empty, sequence_num when negative.
  bool create_virtual_nics(const std::string& vm_uri, const std::string& name,
                           const std::string& port_group_urn, const std::string& mac,
                           int sequence_num, Create_Virtual_Nics_Task& task);
  bool query_datastore(const std::string& datastore_uri, Datastore& datastore);
  // The URN of the storage device named target_sd_name as the host sees it.
  bool query_dsware_store_device(const std::string& host_urn, const std::string& target_sd_name,
                                 std::string& sd_urn);
  bool query_storage_resource(const std::string& sd_uri, std::string& management_ip);
  bool start_vm(const std::string& vm_uri, Start_VM_Task& task);
  bool stop_vm(const std::string& vm_uri, Stop_VM_Task& task);
  // Posts obj unchanged to vm_uri (the VM collection of a site).
  // refused, when given, tells a refusal VRM answered with an error record (no VM was made)
  // from a failure that leaves it unknown whether VRM made one (no answer, or one that does not
  // read). why, when given, says what went wrong in words for an operator.
  bool create_vm(const std::string& vm_uri, const json_spirit::Object& obj, Create_VM_Task& task,
                 bool* refused = nullptr, std::string* why = nullptr);
  bool delete_resource(const std::string& resource_uri, Vrm_Task& task);

private:
  bool get_basic_http_header(HTTP_Headers& headers, std::string* token = nullptr);
  bool act(HTTP_Request& req, json_spirit::Value* res, const json_spirit::Value* data);
  bool send_i(HTTP_Request& req, json_spirit::Value* res, const json_spirit::Value* data);
  std::string accept() const;

  JSON_RESTful_Client client_;
  Vrm_Token token_;
  mutable std::mutex accept_lock_;  // guards accept_
  std::string accept_;
};

using Vrm_var = std::shared_ptr<Vrm>;

} // namespace fusioncompute
