#include "backup/fusioncompute/agent/resource/fusioncompute_resource.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/json_spirit/json_extract.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/natoi.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/exponential_backoff_iterator.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <utility>

namespace fusioncompute {

namespace {

// HTTP's answer for a path that names nothing (any more).
constexpr int HTTP_STATUS_NOT_FOUND = 404;
// VRM's answer when an extension would take the remaining lifetime past DELAY_MAX.
const char ERR_PROLONG_TOO_LONG[] = "10300290";

time_t now_i()
{
  return qorv::clock().now().sec();
}

// The reply as JSON text for the log, with the token and the certificate masked.
std::string dump_i(const json_spirit::Value& reply)
{
  return dump_for_log(reply);
}

// A refusal that carries VRM's error body.
bool vrm_error_body_i(const json_spirit::Value& reply)
{
  return reply.type() == json_spirit::obj_type &&
         json_spirit::object_get_str(reply.get_obj(), "errorCode") != nullptr;
}

const char* task_type_i(Resource_Type type, bool backup)
{
  switch (type) {
  case Resource_Type::NORMAL:
    return backup ? "CBTBackup" : "CBTRestore";
  case Resource_Type::DSWARE:
    return backup ? "SANBackup" : "SANRestore";
  case Resource_Type::UNKNOWN:
  default:
    return "";
  }
}

} // namespace

FusionCompute_Resource::FusionCompute_Resource(bool backup, Resource_Type type,
                                               std::weak_ptr<Vrm> vrm, Vrm::Cancel_Callback cb)
  : backup_(backup), type_(type), vrm_(std::move(vrm)), cancel_cb_(std::move(cb))
{
}

FusionCompute_Resource::~FusionCompute_Resource()
{
  if (uri_.empty())
    return;
  // A DELETE that VRM took is never sent again, and waiting for it once more would only
  // hold this thread: VRM ends the resource by its lifetime at the latest.
  if (delete_sent_) {
    ACE_DEBUG((LM_INFO,
               "Backup/restore resource '%s' is being released by VRM; it ends with its lifetime "
               "at the latest.\n",
               uri_.c_str()));
    return;
  }
  // Bounded: a destructor must not hold its thread for the full release budget.
  release_i(DESTRUCTOR_RELEASE_BUDGET);
}

int FusionCompute_Resource::create_resource(const Volume& vol, const std::string& app_ip,
                                            const std::string& curr_snap_urn,
                                            const std::string& last_snap_urn, bool ssl,
                                            int delay)
{
  QORV_CHECK_EMPTY(app_ip, -1);
  QORV_CHECK_EMPTY(vol.uri, -1);
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, -1);
  if (!check_vrm_uri(vol.uri))
    return -1;

  Create_Resource_Task task;
  task.delay = std::max<int>(std::min<int>(delay, DELAY_MAX), DELAY_MIN);
  task.type = task_type_i(type_, backup_);
  task.trans_ip = app_ip;
  task.ssl_mode = ssl;
  task.start_snap_urn = last_snap_urn;
  task.end_snap_urn = curr_snap_urn;

  if (on_making_ && !on_making_())
    return -1;
  // Taken before the request, so that the local expiry never comes after VRM's.
  const time_t started = now_i();
  const int rc = vrm->create_resource(vol.uri, task);
  if (rc != 0)
    return rc;
  start_time_ = started;
  valid_time_ = task.delay;  // what VRM granted
  ssl_ = ssl;

  const size_t slash = task.uri.rfind('/');
  if (slash == std::string::npos || slash + 1 == task.uri.size()) {
    ACE_ERROR((LM_ERROR,
               "VRM answered the resource request with the task URI '%s', which names no "
               "resource.\n",
               printable_for_log(task.uri).c_str()));
    return -1;
  }
  const std::string uri = vol.uri + "/backupresources" + task.uri.substr(slash);
  if (!check_vrm_uri(uri))
    return -1;
  uri_ = uri;
  delete_sent_ = false;
  if (on_named_ && !on_named_(uri_)) {
    // Not recorded, it would outlive a kill unseen: it goes at once.
    release_resource();
    return -1;
  }
  ACE_DEBUG((LM_DEBUG, "Creating backup/restore resource, uri: %s\n", uri_.c_str()));

  if (wait())
    return 0;
  ACE_ERROR((LM_ERROR, "Failed to wait backup/restore resources\n"));
  release_resource();
  return -1;
}

bool FusionCompute_Resource::wait()
{
  QORV_CHECK_EMPTY(uri_, false);
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);

  Exponential_Backoff_Iterator pause(1, UINT_MAX, MAX_PAUSE, false);
  while (pause.cumulation() < WAIT_BUDGET) {
    if (cancelled_i()) {
      ACE_ERROR((LM_ERROR,
                 "Stopped waiting for backup/restore resource '%s': the job is being "
                 "cancelled.\n",
                 uri_.c_str()));
      return false;
    }
    json_spirit::Value reply;
    if (!vrm->get(uri_.c_str(), reply, false)) {
      ACE_ERROR((LM_ERROR, "Failed to query FusionCompute resource: %s\n", dump_i(reply).c_str()));
      return false;
    }
    std::string status;
    try {
      status = json_spirit::object_get_str_or_throw(reply.get_obj(), "status");
    } catch (const std::exception&) {
      ACE_ERROR((LM_ERROR, "Failed to obtain status of the resource, %s\n", dump_i(reply).c_str()));
      return false;
    }
    if (status == "success")
      return from_origin_json(reply);
    if (status == "failed") {
      ACE_ERROR((LM_ERROR, "Failed to create FusionCompute resource.\n"));
      return false;
    }
    ACE_DEBUG((LM_INFO,
               "Waiting for FusionCompute to create backup/restore resource, retry to query "
               "resource's status after %u seconds.\n",
               *pause));
    pause_i(*pause);  // a cancel is reported at the top of the loop
    ++pause;
  }
  // A resource that never reported ready is not used.
  ACE_ERROR((LM_ERROR, "Timed out waiting for backup/restore resource '%s' to get ready.\n",
             uri_.c_str()));
  return false;
}

bool FusionCompute_Resource::from_origin_json(const json_spirit::Value& params)
{
  std::string host, disk_file, token, ca_cert;
  const json_spirit::String_type* port_text = nullptr;
  try {
    json_spirit::Const_Object_Throw_Extractor(params.get_obj())("hostIP", host, false)(
        "hostPort", port_text, false)("targetFile", disk_file, false)("token", token, true)(
        "cacert", ca_cert, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse the information of FusionCompute resource: %s\n",
               e.what()));
    return false;
  }
  if (port_text == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to parse the information of FusionCompute resource: %s\n",
               "\"hostPort\" is missing or not a string"));
    return false;
  }
  const uint16_t port = natoi<uint16_t>(port_text->c_str(), port_text->size());
  const int err = errno;
  if ((port == 0 && err == EINVAL) || (port == 65535 && err == ERANGE)) {
    // %m shows errno as the log reads it first.
    ACE_ERROR((LM_ERROR, "Failed to convert remote port '%s' to integer, errno=%d, %m.\n",
               printable_for_log(*port_text).c_str(), err));
    return false;
  }
  host_ = std::move(host);
  port_ = port;
  disk_file_ = std::move(disk_file);
  token_ = std::move(token);
  ca_cert_ = std::move(ca_cert);
  return true;
}

bool FusionCompute_Resource::release_resource()
{
  return release_i(WAIT_BUDGET);
}

bool FusionCompute_Resource::release_i(unsigned long long budget)
{
  QORV_CHECK_EMPTY(uri_, false);
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);

  json_spirit::Value reply;
  bool gone = false;
  if (!delete_sent_) {
    int status = 0;
    const bool accepted = vrm->del(uri_.c_str(), nullptr, &reply, &status);
    // Once VRM has taken the DELETE it is never sent again. One it refused did nothing, and one
    // that got no answer may not have reached VRM: both go again with the next release, which
    // would otherwise wait for a resource that nobody is releasing.
    delete_sent_ = accepted;
    if (!accepted) {
      if (status != HTTP_STATUS_NOT_FOUND) {
        if (status != 0)
          ACE_ERROR((LM_ERROR, "VRM refused to release backup/restore resource '%s': %s\n",
                     uri_.c_str(), dump_i(reply).c_str()));
        return false;
      }
      gone = true;  // already released or expired
    }
  }

  Exponential_Backoff_Iterator pause(1, UINT_MAX, MAX_PAUSE, false);
  while (!gone) {
    reply = json_spirit::Value();
    int status = 0;
    // Only "not found" means gone. Any other refusal (a VRM error body on a 500, say) and a
    // query without answer say nothing yet: it is asked again within the budget.
    if (!vrm->get(uri_.c_str(), reply, false, &status)) {
      if (gone_i(status))
        break;
      if (status != 0 && vrm_error_body_i(reply))
        ACE_ERROR((LM_WARNING,
                   "VRM answered the query of backup/restore resource '%s' with HTTP status %d "
                   "and %s, which is no \"not found\"; it is asked again.\n",
                   uri_.c_str(), status, dump_i(reply).c_str()));
      else if (status != 0)
        ACE_ERROR((LM_WARNING,
                   "VRM answered the query of backup/restore resource '%s' with HTTP status %d "
                   "and no VRM error; it is asked again.\n",
                   uri_.c_str(), status));
    }
    if (pause.cumulation() >= budget) {
      ACE_ERROR((LM_ERROR,
                 "Timed out waiting for FusionCompute to release backup/restore resource "
                 "'%s'.\n",
                 uri_.c_str()));
      return false;
    }
    if (cancelled_i()) {
      ACE_ERROR((LM_ERROR,
                 "Stopped waiting for the release of backup/restore resource '%s': the job is "
                 "being cancelled.\n",
                 uri_.c_str()));
      return false;
    }
    ACE_DEBUG((LM_INFO,
               "Waiting for FusionCompute to release backup/restore resource, retry to test if "
               "the resource exists after %u seconds.\n",
               *pause));
    pause_i(*pause);  // a cancel is reported at the top of the loop
    ++pause;
  }
  start_time_ = 0;
  valid_time_ = 0;
  uri_.clear();
  delete_sent_ = false;
  return true;
}

bool FusionCompute_Resource::pause_i(unsigned int seconds) const
{
  for (unsigned int slept = 0; slept < seconds; ++slept) {
    if (cancelled_i())
      return false;
    qorv::sleep_seconds(1);
  }
  return true;
}

bool FusionCompute_Resource::gone_i(int status)
{
  // VRMs differ in the error code of "not found"; the status says it whatever the code.
  return status == HTTP_STATUS_NOT_FOUND;
}

bool FusionCompute_Resource::put_delay_i(Vrm& vrm, int requested, json_spirit::Value& reply)
{
  json_spirit::Object body;
  body["delay"] = requested;
  reply = json_spirit::Value();
  if (!vrm.put(uri_.c_str(), json_spirit::Value(std::move(body)), &reply))
    return false;
  valid_time_ += requested;  // what VRM granted
  return true;
}

bool FusionCompute_Resource::prolong(int delay, int update_interval)
{
  const long long remain = static_cast<long long>(expire_time()) - now_i();
  if (update_interval < remain)
    return true;
  QORV_CHECK_EMPTY(uri_, false);
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, false);
  QORV_CHECK_CMP(delay, <=, 0, false);

  // VRM keeps at most DELAY_MAX seconds of lifetime ahead.
  long long requested = std::min<long long>(delay, DELAY_MAX - remain);
  if (requested <= 0) {
    ACE_DEBUG((LM_DEBUG,
               "Backup/restore resource '%s' has %d seconds left, the most it can have.\n",
               uri_.c_str(), static_cast<int>(remain)));
    return true;
  }
  json_spirit::Value reply;
  if (put_delay_i(*vrm, static_cast<int>(requested), reply))
    return true;

  std::string code;
  try {
    code = json_spirit::object_get_str_or_throw(reply.get_obj(), "errorCode");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR,
               "Failed to parse the error result of prolong the lifetime of resource: %s\n",
               e.what()));
    return false;
  }
  if (code != ERR_PROLONG_TOO_LONG) {
    ACE_ERROR((LM_ERROR, "Failed to prolong the lifetime of resource: %s.\n",
               dump_i(reply).c_str()));
    return false;
  }

  // The local account ran ahead of VRM's: ask again within what VRM says is left.
  const int vrm_remain = get_resc_remain_time();
  if (vrm_remain < 0)
    return false;
  requested = std::min<long long>(delay, DELAY_MAX - static_cast<long long>(vrm_remain));
  if (requested <= 0)
    return true;
  if (put_delay_i(*vrm, static_cast<int>(requested), reply))
    return true;
  ACE_ERROR((LM_ERROR, "Failed to prolong the lifetime of resource: %s.\n",
             dump_i(reply).c_str()));
  return false;
}

int FusionCompute_Resource::get_resc_remain_time()
{
  QORV_CHECK_EMPTY(uri_, 0);
  const std::shared_ptr<Vrm> vrm = vrm_.lock();
  QORV_CHECK_NULL(vrm, 0);

  json_spirit::Value reply;
  if (!vrm->get(uri_.c_str(), reply, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query '%s' : %s\n", uri_.c_str(), dump_i(reply).c_str()));
    return -1;
  }
  if (reply.type() != json_spirit::obj_type) {
    ACE_ERROR((LM_ERROR, "Failed to query '%s', expected response type is obj : %s\n",
               uri_.c_str(), dump_i(reply).c_str()));
    return -1;
  }
  try {
    // In 64 bits: VRM's running time is outside text and must not overflow the difference.
    const long long left = static_cast<long long>(valid_time_) -
                           static_cast<long long>(json_spirit::object_get_int64_or_throw(
                               reply.get_obj(), "runningTime"));
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, left)));
  } catch (const std::exception&) {
    ACE_ERROR((LM_ERROR, "Failed to query the running time of resource: %s.\n",
               dump_i(reply).c_str()));
    return -1;
  }
}

} // namespace fusioncompute
