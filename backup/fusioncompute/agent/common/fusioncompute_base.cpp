/*
 * Loads the fields shared by sites, hosts and VMs from VRM JSON and keeps the URN and kind in step
 * with the URI. operator<< reads the keys and rejects a URI that uri_to_urn cannot convert. Only
 * then does it escape the name, store the URN, unify the status and set the type from the URI. The
 * constructor and the uri setter derive the URN without checking the result.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"

#include "backup/fusioncompute/agent/common/status.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"
#include "backup/json_spirit/json_extract.h"
#include "platform/runtime/escape_string.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <utility>

namespace fusioncompute {

FusionCompute_Base::FusionCompute_Base(std::string ip, std::string name, std::string uri,
                                       std::string status, FusionCompute_Type type)
    : ip_(std::move(ip)), name_(std::move(name)), uri_(std::move(uri)),
      status_(std::move(status)), type_(type)
{
  // The result of uri_to_urn is ignored here, unlike in operator<<.
  uri_to_urn(uri_, urn_);
}

bool FusionCompute_Base::operator<<(const json_spirit::Object& obj)
{
  // The URN goes into a local first, so a URI that fails conversion never reaches urn_; name_,
  // uri_ and status_ are written by the extraction itself and stay changed on failure.
  std::string urn;
  try {
    // A missing or non-string "ip" leaves ip_ as it was.
    if (const json_spirit::String_type* ip = json_spirit::object_get_str(obj, "ip"))
      ip_ = *ip;
    json_spirit::extract_or_throw(obj)
        ("name", name_, true)
        ("uri", uri_, true)
        ("status", status_, true);
    // The URI becomes request paths later: refuse one that is not a plain VRM path.
    if (!uri_to_urn(uri_, urn))
      throw json_spirit::Value_Error("key \"uri\" is not a VRM URI");
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load information of FusionCompute: %s\n", e.what()));
    return false;
  }
  // These steps run only after every key has been read and the URI converted.
  escape_string(name_, false);
  urn_ = std::move(urn);
  status_ = unify_status(status_);
  recognize_type();
  return true;
}

const char* FusionCompute_Base::type_str() const
{
  switch (type_) {
  case FusionCompute_Type_SITE:
    return "site";
  case FusionCompute_Type_HOST:
    return "host";
  case FusionCompute_Type_VM:
    return "vm";
  default:
    return "unknown";
  }
}

void FusionCompute_Base::uri(const std::string& v)
{
  uri_ = v;
  // Only the URN follows the new URI; the type is set only by operator<<.
  uri_to_urn(uri_, urn_);
}

void FusionCompute_Base::recognize_type()
{
  // The substrings are tested in this order because a VM URI such as "/service/sites/s/vms/v" also
  // contains "sites"; an empty URI, or one matching none of them, is unknown.
  if (uri_.empty())
    type_ = FusionCompute_Type_UNKNOWN;
  else if (uri_.find("vms") != std::string::npos)
    type_ = FusionCompute_Type_VM;
  else if (uri_.find("hosts") != std::string::npos)
    type_ = FusionCompute_Type_HOST;
  else if (uri_.find("sites") != std::string::npos)
    type_ = FusionCompute_Type_SITE;
  else
    type_ = FusionCompute_Type_UNKNOWN;
}

} // namespace fusioncompute
