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

enum {
  SCAN_STORAGES_PAGE_SIZE = 50,
  // 2000 pages of 50: a hundred thousand datastores in one site, far beyond any VRM.
  SCAN_STORAGES_MAX_PAGES = 2000,
};

// Appends every datastore of the site to stors, page by page. A page shorter than asked for is
// the last one. A page that holds a datastore seen before (a VRM that ignores the offset) or a
// site that would take more than SCAN_STORAGES_MAX_PAGES pages fails the scan: an answer must
// never present part of a site's datastores as all of them.
bool scan_storages(FusionCompute_VCenter& vcenter, const FusionCompute_Site& site,
                   Datastores& stors);

} // namespace fusioncompute
