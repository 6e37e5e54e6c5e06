#pragma once
// The backup server's storage scan: every datastore of the instance's VRM, grouped by site URN,
// read with the VRM account that the host keeps for the instance named by "uuid".
#include "backup/fusioncompute/agent/common/datastore.h"
#include "backup/fusioncompute/agent/common/fusioncompute_base.h"
#include "platform/jsonrpc/json_rpc_handler.h"

namespace fusioncompute {

class FusionCompute_VCenter;

class JSON_RPC_Scan_Storages_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

// Appends every datastore of the site to stors, read whole through the common paging loop
// (lister_paging.h). A list that fails, repeats a page (a VRM that ignores the offset), passes
// the page bound or keeps changing while it is read fails the scan and appends nothing: an
// answer must never present part of a site's datastores as all of them.
bool scan_storages(FusionCompute_VCenter& vcenter, const FusionCompute_Site& site,
                   Datastores& stors);

} // namespace fusioncompute
