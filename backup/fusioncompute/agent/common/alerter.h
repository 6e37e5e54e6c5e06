#pragma once
// Sends the failures the backup server must show to the user, each under its 64-bit error
// identifier (qorv::Error_ID_Val): to the backup server's alert service when its client could be
// made, else to the job's alert log (agent process) or, in a servant, which has no job object,
// to the job's alert file (platform/alert/alert_file.h).
#include "backup/qorv/error_id_val.h"
#include "platform/alert/restful_alert_client.h"
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

class Job;

namespace fusioncompute {

class Alerter {
public:
  Alerter(const std::string& host, std::uint16_t port, bool ssl, const std::string& access_key);
  explicit Alerter(const Job* job);
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  bool init(const std::string& host, std::uint16_t port, bool ssl, const std::string& access_key);
  // The job definition whose alert file takes alerts when there is neither client nor job.
  void alert_file_id(const std::string& def_id) { def_id_ = def_id; }

  void send_alert(qorv::Error_ID_Val error_id, const json_spirit::Value& params);

  void failed_to_create_snapshot(const std::string& vm_name);
  void failed_to_login_vcenter();
  void failed_to_load_vm(const std::string& vm_uri);
  void datastore_space_not_enough(const std::string& vm_name);
  void failed_to_init_backup();
  void failed_to_create_vm(const std::string& text);
  // The VM whose set could not be read, and why (get_catalog's reason), as [vm, reason].
  void failed_to_get_catalog(const std::string& vm_name, const std::string& reason = std::string());
  void failed_to_delete_snapshot(const std::string& text);

private:
  const Job* job_ = nullptr;
  RESTful_Alert_Client client_;
  std::string def_id_;
};

} // namespace fusioncompute
