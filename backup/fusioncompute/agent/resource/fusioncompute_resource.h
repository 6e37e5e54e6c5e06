#pragma once
// A VRM backup resource: VRM exposes one disk file of a volume on the CNA host that serves it,
// for a backup (the file is read) or a restore (written). The resource names the CNA host and
// port, the file, an access token and, for TLS, a CA certificate.
//
//   create_resource:  request -> wait until ready -> read host, port, file, token, certificate
//                          \___ wait failed, timed out or cancelled: release (clean-up tail) ___/
//   prolong:          before each transfer, extend the lifetime when it is about to end
//   release_resource: delete (once per resource) -> poll until VRM answers "not found"
//
// The session is held weakly: the VCenter facade owns it. Times are seconds of the runtime
// clock; the local lifetime is what VRM granted, so renewal comes before VRM's expiry. Waiting
// and releasing pause along a back-off (1 s doubling up to 60 s) for at most 7200 s of pauses
// and stop as soon as the cancel test answers true. The destructor releases a live resource
// with a short budget unless VRM already took its DELETE. One thread at a time uses a resource.
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/fusioncompute/agent/common/vrm.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace fusioncompute {

// Scoped: DSWARE and UNKNOWN are also storage kinds.
enum class Resource_Type { UNKNOWN = 0, DSWARE = 1, NORMAL = 2 };

// VRM error codes that create_resource can hand back.
enum Resource_Error {
  BACKUP_AND_RESTORE_RESC_LIMIT = 10300410,
  BACKUP_RESC_LIMIT = 10300412,
  RESTORE_RESC_LIMIT = 10300413,
  VOLUME_HAS_UNFINISHED_TASK = 10300421,
};

class FusionCompute_Resource {
public:
  // Bounds of the lifetime asked for at creation, and of a resource's remaining lifetime.
  enum Delay_Range { DELAY_MIN = 60, DELAY_MAX = 7200 };
  enum {
    WAIT_BUDGET = 7200,              // summed pauses of a wait or a release, seconds
    MAX_PAUSE = 60,                  // seconds
    DESTRUCTOR_RELEASE_BUDGET = 60,  // summed pauses when the destructor releases, seconds
  };

  // cb: the caller's cancel test (may be empty); true ends every wait at once.
  FusionCompute_Resource(bool backup, Resource_Type type, std::weak_ptr<Vrm> vrm,
                         Vrm::Cancel_Callback cb = Vrm::Cancel_Callback());
  // Releases a live resource (bounded by DESTRUCTOR_RELEASE_BUDGET) whose DELETE VRM has not
  // answered yet; the result is ignored.
  virtual ~FusionCompute_Resource();
  FusionCompute_Resource(const FusionCompute_Resource&) = delete;
  FusionCompute_Resource& operator=(const FusionCompute_Resource&) = delete;

  // Called before VRM is asked for a resource; false: none is asked for (create_resource fails).
  void on_making(std::function<bool()> cb) { on_making_ = std::move(cb); }
  // Called with the resource's URI as soon as VRM names it, before it is waited for. False (it
  // could not be recorded): the resource is released again and create_resource fails.
  void on_named(std::function<bool(const std::string& uri)> cb) { on_named_ = std::move(cb); }

  // 0 when the resource is ready, VRM's error code when VRM refused it, -1 on any other failure
  // (a resource VRM made but that never got ready is released again). delay is clamped into
  // DELAY_MIN..DELAY_MAX and is the lifetime VRM grants.
  int create_resource(const Volume& vol, const std::string& app_ip,
                      const std::string& curr_snap_urn, const std::string& last_snap_urn,
                      bool ssl, int delay);
  // Deletes the resource and waits until VRM reports it gone (a query of it answered 404,
  // whatever its code; any other refusal, a VRM error body included, or a query without answer
  // keeps the wait going): true, and the object is empty. False when the DELETE is refused or
  // gets no answer, or the wait runs out or is cancelled (the object keeps its URI). A DELETE
  // that VRM answered is never sent again: a later call only waits.
  bool release_resource();
  // Extends the lifetime by delay seconds (cut so that at most DELAY_MAX remain) once no more
  // than update_interval seconds are left; true at once while more are left.
  bool prolong(int delay, int update_interval);
  // Seconds left by VRM's account of the resource's running time; -1 on failure, 0 when there
  // is no resource or session.
  int get_resc_remain_time();
  // Polls until VRM reports the resource ready and reads it; false when it failed, the budget
  // ran out or the wait was cancelled.
  bool wait();
  // Reads a ready resource's description.
  bool from_origin_json(const json_spirit::Value& params);

  Resource_Type type() const { return type_; }
  const std::string& uri() const { return uri_; }
  void uri(const std::string& uri) { uri_ = uri; }
  time_t start_time() const { return start_time_; }
  void start_time(time_t t) { start_time_ = t; }
  int valid_time() const { return valid_time_; }
  void valid_time(int t) { valid_time_ = t; }
  time_t expire_time() const { return start_time_ + valid_time_; }

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& disk_file() const { return disk_file_; }
  bool backup() const { return backup_; }
  // TLS was asked for at creation.
  bool ssl() const { return ssl_; }

protected:
  const std::string& token() const { return token_; }
  const Vrm::Cancel_Callback& cancel_callback() const { return cancel_cb_; }
  const std::string& ca_cert() const { return ca_cert_; }

private:
  bool cancelled_i() const { return cancel_cb_ && cancel_cb_(); }
  // Sleeps a back-off pause a second at a time, so that a cancel ends it within a second;
  // false when the job is being cancelled.
  bool pause_i(unsigned int seconds) const;
  bool release_i(unsigned long long budget);
  // The resource is gone by VRM's answer (HTTP status, 0 for none) to a failed query.
  static bool gone_i(int status);
  bool put_delay_i(Vrm& vrm, int requested, json_spirit::Value& reply);

  bool const backup_;
  Resource_Type const type_;
  std::string uri_;
  time_t start_time_ = 0;
  int valid_time_ = 0;
  std::string host_;
  uint16_t port_ = 0;
  std::string disk_file_;
  std::string token_;
  std::string ca_cert_;
  bool ssl_ = false;
  std::function<bool()> on_making_;
  std::function<bool(const std::string&)> on_named_;
  bool delete_sent_ = false;  // VRM took the DELETE of uri_
  std::weak_ptr<Vrm> vrm_;
  Vrm::Cancel_Callback cancel_cb_;
};

} // namespace fusioncompute
