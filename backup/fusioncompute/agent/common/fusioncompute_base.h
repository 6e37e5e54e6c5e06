#pragma once
// What sites, hosts and VMs share as VRM reports them: IP, name, REST URI, URN (always derived
// from the URI), unified status and kind of object (derived from the URI on load).
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

namespace fusioncompute {

class FusionCompute_Base {
public:
  enum FusionCompute_Type : unsigned {
    FusionCompute_Type_UNKNOWN = 0,
    FusionCompute_Type_SITE = 1,
    FusionCompute_Type_HOST = 2,
    FusionCompute_Type_VM = 3
  };

  FusionCompute_Base() = default;
  // Keeps name and status as given; the URN follows the URI.
  FusionCompute_Base(std::string ip, std::string name, std::string uri, std::string status,
                     FusionCompute_Type type);
  virtual ~FusionCompute_Base() = default;
  FusionCompute_Base(const FusionCompute_Base&) = default;
  FusionCompute_Base& operator=(const FusionCompute_Base&) = default;
  FusionCompute_Base(FusionCompute_Base&&) = default;
  FusionCompute_Base& operator=(FusionCompute_Base&&) = default;

  // "ip" when it is a string; "name", "uri", "status" required. Then escapes the name, derives
  // the URN, unifies the status and sets the type from the URI. A "uri" that is not a VRM URI
  // fails the load. false after logging.
  virtual bool operator<<(const json_spirit::Object& obj);

  const std::string& ip() const { return ip_; }
  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }
  const std::string& urn() const { return urn_; }
  const std::string& status() const { return status_; }
  FusionCompute_Type type() const { return type_; }
  // "site", "host", "vm" or "unknown".
  const char* type_str() const;

  void ip(const std::string& v) { ip_ = v; }
  void name(const std::string& v) { name_ = v; }
  void status(const std::string& v) { status_ = v; }
  // Also recomputes the URN; the type stays.
  void uri(const std::string& v);

protected:
  std::string ip_;
  std::string name_;
  std::string uri_;
  std::string urn_;
  std::string status_;
  FusionCompute_Type type_ = FusionCompute_Type_UNKNOWN;

private:
  void recognize_type();
};

class FusionCompute_Site : public FusionCompute_Base {
public:
  FusionCompute_Site() { type_ = FusionCompute_Type_SITE; }
};

class FusionCompute_Host : public FusionCompute_Base {
public:
  FusionCompute_Host() { type_ = FusionCompute_Type_HOST; }
};

using FusionCompute_Sites = std::vector<FusionCompute_Site>;
using FusionCompute_Hosts = std::vector<FusionCompute_Host>;

} // namespace fusioncompute
