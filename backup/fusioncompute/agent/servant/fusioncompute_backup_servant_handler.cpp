/*
 * Exports the factory that builds a FusionCompute_Backup_Servant_Handler behind JSON_RPC_Handler,
 * along with the disposer passed with it, which releases such objects through
 * gobble_service_object.
 */
#include "backup/fusioncompute/agent/servant/fusioncompute_backup_servant_handler.h"

#include "backup/job/service_factory.h"

FUSIONCOMPUTE_EXPORT void _gobble_FusionCompute_Backup_Servant_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

FUSIONCOMPUTE_EXPORT JSON_RPC_Handler* _make_FusionCompute_Backup_Servant_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::FusionCompute_Backup_Servant_Handler, JSON_RPC_Handler>(
      gobbler, &_gobble_FusionCompute_Backup_Servant_Handler);
}
