/*
 * Implements the login and the task-waiting operations of the VRM facade. login checks its
 * arguments, warns once per account about plain HTTP, decrypts the stored password, and installs a
 * fresh session in vrm_. It then tries VRM's login entries from the highest version down and
 * records the version that succeeded. The operations after login refuse a null vrm_. The VM,
 * volume and NIC calls each start a VRM task, wait for it with the caller's cancel callback and
 * timeout, and succeed only when the task itself reports success. The storage lookups read a
 * datastore and walk its storage units and hosts to reach DSWare details.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include "backup/fusioncompute/agent/common/log_mask.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/fusioncompute/agent/common/vrm_task.h"
#include "backup/fusioncompute/agent/common/vrm_uri_check.h"
#include "backup/fusioncompute/agent/common/vrm_version.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/make_unique_nothrow.h"
#include "platform/security/crypt_string.h"
#include "platform/security/secure_string.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fusioncompute {

// Handed to vrm_password_key in login, and the result is the key that decrypts the stored
// password; a password encrypted under a different key decrypts to nothing, and login refuses it.
const char* const FusionCompute_VCenter::BUILTIN_PASSWORD_KEY = "K#W!M@P$R^L%Z&4179";

namespace {

// Warns, once per account and process, that the account's password goes over plain HTTP (in
// the login's X-Auth-Key header).
void warn_plain_http_i(const char* host, uint16_t port, const char* user)
{
  // Function-local statics are created once, on the first call, and shared by every thread and
  // every facade in the process; the set is never cleared, so it keeps one entry per distinct
  // account already warned.
  static std::mutex lock;
  static std::set<std::string> warned;
  // The key has the form user@host:port, so the same user on another port of the same host is
  // warned about separately.
  const std::string account = std::string(user) + "@" + host + ":" + std::to_string(port);
  {
    std::lock_guard<std::mutex> guard(lock);
    // insert sets .second to false when the key is already present, which is what limits the
    // warning to one time; the lock covers only this lookup, so the logging below runs outside it.
    if (!warned.insert(account).second)
      return;
  }
  ACE_ERROR((LM_WARNING,
             "The VRM account of user '%s' at %s:%u does not use TLS: its password is sent "
             "unencrypted at every login.\n",
             printable_for_log(user).c_str(), printable_for_log(host).c_str(),
             static_cast<unsigned>(port)));
}

// A new session behind a shared pointer; empty when memory runs out.
std::shared_ptr<Vrm> make_vrm_nothrow(const char* host, uint16_t port, bool ssl)
{
  // An empty pointer here means the session could not be allocated.
  std::unique_ptr<Vrm> p = make_unique_nothrow<Vrm>(host, port, ssl);
  if (!p)
    return std::shared_ptr<Vrm>();
  // Converting to shared_ptr allocates a control block, which can throw std::bad_alloc; when it
  // does, the conversion has no effect, so p keeps ownership and frees the session as it goes out
  // of scope.
  try {
    return std::shared_ptr<Vrm>(std::move(p));
  } catch (const std::bad_alloc&) {
    return std::shared_ptr<Vrm>();
  }
}

// The login entries from the highest version down, by number.
std::vector<std::pair<std::string, std::string>> highest_first(const Vrm::Ver_Uri_Map& map)
{
  // Copies the entries, as version and login URI, so they can be reordered without touching the
  // caller's map.
  std::vector<std::pair<std::string, std::string>> out(map.begin(), map.end());
  // Ordered by compare_vrm_versions, not by string comparison; a positive result puts a before b,
  // which gives descending order, and stable_sort keeps the map's own order among entries it ranks
  // equal.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return compare_vrm_versions(a.first, b.first) > 0;
  });
  return out;
}

} // namespace

bool FusionCompute_VCenter::logged_in()
{
  // False when there is no session at all, so callers need not check vrm() first; otherwise the
  // session gives the answer.
  return vrm_ && vrm_->logged_in();
}

int FusionCompute_VCenter::login(const Vrm_Info& info, std::string* err)
{
  // Forwards the account's fields as C strings, which stay valid for the whole call because info
  // outlives it.
  return login(info.host.c_str(), info.port, info.ssl, info.username.c_str(),
               info.password.c_str(), err);
}

int FusionCompute_VCenter::login(const char* host, uint16_t port, bool ssl, const char* user,
                                 const char* password, std::string* err)
{
  // These checks come before anything else, so a null or empty host, user or password returns -1
  // and the previous session stays in place.
  QORV_CHECK_NULL_OR_EMPTY(host, -1);
  QORV_CHECK_NULL_OR_EMPTY(user, -1);
  QORV_CHECK_NULL_OR_EMPTY(password, -1);
  if (!ssl)
    warn_plain_http_i(host, port, user);

  // Secure strings: the cipher, the key and the plain password are wiped on every return.
  const qorv::Secure_String cipher(password);
  // The key is resolved at every login, so each attempt decrypts with whatever key
  // vrm_password_key gives at that moment.
  const qorv::Secure_String key = vrm_password_key(BUILTIN_PASSWORD_KEY);
  const qorv::Secure_String plain = decrypt_string(cipher, key.c_str(), key.size());

  // The session is built before the password is judged, so running out of memory is reported
  // first, as -1 with errno ENOMEM, and the old session is left untouched.
  std::shared_ptr<Vrm> vrm = make_vrm_nothrow(host, port, ssl);
  if (!vrm) {
    errno = ENOMEM;
    return -1;
  }
  // The previous session goes here, whatever the login yields; so does its version.
  vrm_ = std::move(vrm);
  version_.clear();
  // A password given in plain text (or stored with another key) decrypts to nothing: say so
  // rather than send VRM an empty password.
  if (plain.empty()) {
    ACE_ERROR((LM_ERROR,
               "The VRM password of user '%s' is not in its stored form, or was stored with "
               "another FC_VRM_PASSWORD_KEY: it does not decrypt. fc_encrypt prints the stored "
               "form of a password.\n",
               user));
    // From here on the old session is gone and version() is empty, even though no login was
    // attempted.
    return -1;
  }

  Vrm::Ver_Uri_Map ver_uris;
  std::string reason;
  // A failed request and an empty version list both end here, because with no entries the loop
  // below would have nothing to try.
  if (!vrm_->get_login_uri(ver_uris, &reason) || ver_uris.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to get the entry of login.\n"));
    // The caller shows this to a person: the transport's reason (a refused certificate, a
    // handshake that timed out) says what to fix.
    if (err != nullptr)
      *err = reason.empty() ? "VRM named no login entry." : reason;
    return -1;
  }

  // rc starts at -1, but the list is known to be non-empty, so the loop makes at least one attempt
  // and rc ends as VRM's code for the last entry tried.
  int rc = -1;
  for (const auto& entry : highest_first(ver_uris)) {
    rc = vrm_->login(entry.first.c_str(), entry.second.c_str(), user, plain.c_str());
    if (rc == 0) {
      // version_ is set only here, so after any failed login it stays cleared.
      version_ = entry.first;
      return 0;
    }
    // A refusal of the account stops the loop, and other failures move on to the next lower
    // version. Example: with entries 8.0, 6.5 and 6.3, if 8.0 fails for another reason and 6.5
    // refuses the account, 6.3 is never tried and rc is the code from 6.5.
    if (Vrm::is_account_refusal(rc))
      break;
  }
  // A login request that got no answer names the transport's reason, not a VRM refusal.
  if (err != nullptr)
    *err = vrm_->login_failure(rc);
  return rc;
}

bool FusionCompute_VCenter::get_vm(const std::string& vm_uri, FusionCompute_VM& vm)
{
  // The URI must pass check_vrm_uri before any request is sent; a URI it refuses returns false
  // with no log line from this method.
  QORV_CHECK_EMPTY(vm_uri, false);
  QORV_CHECK_NULL(vrm_, false);
  if (!check_vrm_uri(vm_uri))
    return false;

  json_spirit::Value val;
  if (!vrm_->get(vm_uri.c_str(), val, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query vm: %s\n", vm_uri.c_str()));
    return false;
  }
  // The reply must be a JSON object; the VM's own loader then decides the result, so a parse
  // failure also returns false.
  QORV_CHECK_JSON_OBJECT(val, false);
  return vm << val.get_obj();
}

bool FusionCompute_VCenter::start_vm(const FusionCompute_VM& vm, Vrm::Cancel_Callback cb,
                                     time_t timeout)
{
  QORV_CHECK_EMPTY(vm.uri(), false);
  QORV_CHECK_NULL(vrm_, false);
  // The VRM call starts the task and fills in task, wait_task then waits under the callback and
  // timeout, and the task's success flag gives the final answer; because of short-circuiting, a
  // start that fails skips the wait.
  Start_VM_Task task;
  const bool ok = vrm_->start_vm(vm.uri(), task) && vrm_->wait_task(task, cb, timeout) &&
                  task.success;
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to start FusionCompute VM[%s].\n", vm.name().c_str()));
  return ok;
}

bool FusionCompute_VCenter::stop_vm(const FusionCompute_VM& vm, Vrm::Cancel_Callback cb,
                                    time_t timeout, bool force)
{
  QORV_CHECK_EMPTY(vm.uri(), false);
  QORV_CHECK_NULL(vrm_, false);
  // The force flag is given to the task object that stop_vm receives.
  Stop_VM_Task task(force);
  const bool ok = vrm_->stop_vm(vm.uri(), task) && vrm_->wait_task(task, cb, timeout) &&
                  task.success;
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to stop FusionCompute VM[%s].\n", vm.name().c_str()));
  return ok;
}

bool FusionCompute_VCenter::create_volume(const std::string& site, const std::string& name,
                                          const std::string& datastore_urn,
                                          const std::string& uuid, const std::string& type,
                                          int quantity_gb, bool thin, std::string& vol_uri,
                                          Vrm::Cancel_Callback cb, time_t timeout)
{
  QORV_CHECK_NULL(vrm_, false);
  // A negative size would wrap into a huge unsigned request.
  QORV_CHECK_CMP(quantity_gb, <, 0, false);
  Create_Volume_Task task;
  // After the check above, the cast keeps the value: 100 stays 100, while -1 would have become
  // 4294967295.
  const bool ok = vrm_->create_volume(site, name, datastore_urn, uuid, type,
                                      static_cast<uint32_t>(quantity_gb), thin, task, vol_uri) &&
                  vrm_->wait_task(task, cb, timeout) && task.success;
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to create FusionCompute volume[%s].\n", name.c_str()));
  return ok;
}

bool FusionCompute_VCenter::attach_volume(const std::string& vm_uri, const std::string& vol_urn,
                                          const std::string& pci_type, uint32_t sequence_num,
                                          Vrm::Cancel_Callback cb, time_t timeout)
{
  QORV_CHECK_NULL(vrm_, false);
  // There are no URI checks here; vm_uri and vol_urn go to the session as given.
  Attach_Volume_Task task;
  const bool ok = vrm_->attach_volume(vm_uri, vol_urn, pci_type, sequence_num, task) &&
                  vrm_->wait_task(task, cb, timeout) && task.success;
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to attach FusionCompute volume[%s].\n", vol_urn.c_str()));
  return ok;
}

bool FusionCompute_VCenter::create_virtual_nics(const std::string& vm_uri,
                                                const std::string& name,
                                                const std::string& port_group_urn,
                                                const std::string& mac, int sequence_num,
                                                Vrm::Cancel_Callback cb, time_t timeout)
{
  QORV_CHECK_NULL(vrm_, false);
  Create_Virtual_Nics_Task task;
  const bool ok =
      vrm_->create_virtual_nics(vm_uri, name, port_group_urn, mac, sequence_num, task) &&
      vrm_->wait_task(task, cb, timeout) && task.success;
  if (!ok)
    ACE_ERROR((LM_ERROR, "Failed to create virtual nics or its task is failed, name: %s.\n",
               name.c_str()));
  return ok;
}

bool FusionCompute_VCenter::query_lun_wwns(const std::string& data_store_uri,
                                           Volume::LUN_WWNs& luns)
{
  QORV_CHECK_NULL(vrm_, false);
  QORV_CHECK_EMPTY(data_store_uri, false);
  if (!check_vrm_uri(data_store_uri))
    return false;

  json_spirit::Value val;
  if (!vrm_->get(data_store_uri.c_str(), val, false)) {
    ACE_ERROR((LM_ERROR, "Failed to query datastore: %s\n", dump_for_log(val).c_str()));
    return false;
  }
  QORV_CHECK_JSON_OBJECT(val, false);
  // Results are appended to luns, not replacing it; if a later storage unit is not an object or
  // has no suName, the units before it stay appended when false is returned.
  try {
    // The _or_throw accessors throw when a key is missing or of the wrong kind, and the catch
    // below turns that into a logged false.
    for (const json_spirit::Value& i : json_spirit::object_get_array_or_throw(val.get_obj(),
                                                                              "storageUnits")) {
      QORV_CHECK_JSON_OBJECT(i, false);
      luns.push_back(json_spirit::object_get_str_or_throw(i.get_obj(), "suName"));
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse lunwwns: %s\n", e.what()));
    return false;
  }
  return true;
}

int FusionCompute_VCenter::query_bitmap(const std::string& vol_uri, const std::string& snap_uuid,
                                        const std::string& cbt_create_time,
                                        const std::string& chg_id, uint64_t blk_offset,
                                        uint64_t blk_num, std::string* bitmap)
{
  QORV_CHECK_EMPTY(vol_uri, -1);
  QORV_CHECK_EMPTY(snap_uuid, -1);
  // blk_num is unsigned, so this refuses exactly zero blocks; blk_offset has no bound here.
  QORV_CHECK_CMP(blk_num, <=, 0, -1);
  QORV_CHECK_NULL(vrm_, -1);
  if (!check_vrm_uri(vol_uri))
    return -1;
  // The session writes the bitmap; this method only checks the arguments before passing them on.
  return vrm_->query_differential_bitmap(vol_uri, snap_uuid, cbt_create_time, chg_id, blk_offset,
                                         blk_num, bitmap);
}

bool FusionCompute_VCenter::get_dsware_manage_ip(const std::string& datastore_urn,
                                                 std::string& ip)
{
  QORV_CHECK_EMPTY(datastore_urn, false);
  QORV_CHECK_NULL(vrm_, false);

  std::string datastore_uri;
  // The datastore arrives as a URN and is turned into the URI the session queries; a URN that does
  // not convert is refused before any request is made.
  if (!urn_to_uri(datastore_urn, datastore_uri)) {
    ACE_ERROR((LM_ERROR, "Refusing '%s' as a VRM URN.\n",
               printable_for_log(datastore_urn).c_str()));
    return false;
  }
  Datastore datastore;
  if (!vrm_->query_datastore(datastore_uri, datastore))
    return false;

  // Storage units form the outer loop and hosts the inner one. With 2 units and 3 hosts, up to 6
  // device lookups run, and every host is tried for the first unit before the second unit is
  // looked at.
  for (const Datastore::Storage_Unit& unit : datastore.storage_units) {
    for (const std::string& host : datastore.hosts) {
      std::string sd_urn;
      // A host without the device, or a device URN that does not convert, only skips that pair;
      // the first storage-resource query that succeeds returns true with ip filled in.
      if (!vrm_->query_dsware_store_device(host, unit.sd_name, sd_urn))
        continue;
      std::string sd_uri;
      if (!urn_to_uri(sd_urn, sd_uri))
        continue;
      if (vrm_->query_storage_resource(sd_uri, ip))
        return true;
    }
  }
  // Reached when the datastore has no units or no hosts, or when no pair resolved.
  return false;
}

} // namespace fusioncompute
