#pragma once
// A restore's request to VRM for a new VM, as its run record keeps it until VRM names the VM,
// and the proof that a VM found later by its name is the one that request made.
//
// When VRM's answer is lost, a VM of the name may be anyone's: the user's, made by hand in the
// meantime, or another restore's. It is the request's only when it was not there before the
// request, carries the request's token in its "description", has exactly the disks asked for
// (the backed-up volumes' uuids as disk names, with their sizes), holds no "restored" mark, and
// is the only VM of the name that does all that. Nothing else is ever taken for it.
#include "backup/fusioncompute/agent/common/fusioncompute_vcenter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fusioncompute {

struct VM_Request {
  struct Disk {
    std::string name;  // the backed-up volume's uuid
    std::int64_t quantity_gb = 0;
  };

  std::string name;                 // the name the VM is asked for under
  std::string vms_uri;              // the site's VM list, "/service/sites/<site>/vms"
  std::vector<std::string> before;  // the VMs of that name before the request
  std::string token;                // what the request writes into the VM's description
  std::vector<Disk> disks;

  // A token no other request carries.
  static std::string new_token();

  // The run record's extra: "<vms uri>|<before URIs>|<token>|<disk>:<GB>,...". Records of older
  // versions hold only the first two.
  std::string extra() const;
  // False for a record of an older version (no token: no VM can be proven its) or a damaged one.
  bool parse(const std::string& name, const std::string& extra);
};

struct VM_Request_Match {
  enum Result {
    proven,   // uri, uuid: the VM the request made
    none,     // no VM of the name is proven the request's (each one found is logged)
    unknown,  // the VMs of the name cannot be read now: why
  };
  Result result = unknown;
  std::string uri;
  std::string uuid;
  std::string why;
};

// Looks for the VM `request` made among the VMs of its name. Every VM of the name that was not
// there before and is not proven the request's is logged with why it is left alone.
VM_Request_Match match_vm_request(FusionCompute_VCenter& vcenter, const VM_Request& request);

} // namespace fusioncompute
