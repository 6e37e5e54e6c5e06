#pragma once
// The resource kinds: NORMAL exposes an NFS disk for changed-block backup and restore and
// builds the CNA client that reads or writes it; DSWARE is the SAN kind.
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"
#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/common/vm_param_records.h"
#include "backup/fusioncompute/agent/common/volume.h"
#include "backup/fusioncompute/agent/resource/fusioncompute_resource.h"

#include <memory>

namespace fusioncompute {

class Normal_Resource : public FusionCompute_Resource {
public:
  Normal_Resource(bool backup, std::weak_ptr<Vrm> vrm,
                  Vrm::Cancel_Callback cb = Vrm::Cancel_Callback());
  ~Normal_Resource() override;

  // A CNA client connected to the resource's host, with its disk file open for reading (backup)
  // or writing (restore); empty on failure (the client logged why; errno ENOMEM when it could
  // not be made). TLS with VRM's certificate as the trust anchor whenever VRM handed one out or
  // TLS was asked for: a TLS resource without a certificate fails rather than going plain.
  // mode is not used.
  std::shared_ptr<FusionCompute_Client> generate_client(const Volume::LUN_WWNs& luns,
                                                        const Retry_Param& retry,
                                                        const SOCK_Timeout_Param& sock_timeout,
                                                        FusionCompute_Mode mode);
};

class Dsware_Resource : public FusionCompute_Resource {
public:
  Dsware_Resource(bool backup, std::weak_ptr<Vrm> vrm,
                  Vrm::Cancel_Callback cb = Vrm::Cancel_Callback());
  ~Dsware_Resource() override;
};

} // namespace fusioncompute
