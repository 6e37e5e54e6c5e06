/*
 * Exports the factory that makes the restore servant's JSON-RPC handler through
 * make_service_object, handing it the companion function above, which passes a made object to
 * gobble_service_object.
 */
#include "backup/fusioncompute/agent/servant/restore_servant_handler2.h"

#include "backup/job/service_factory.h"

FUSIONCOMPUTE_EXPORT void _gobble_FusionCompute_Restore_Servant_Handler(void* p)
{
  gobble_service_object<JSON_RPC_Handler>(p);
}

FUSIONCOMPUTE_EXPORT JSON_RPC_Handler* _make_FusionCompute_Restore_Servant_Handler(
    JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_service_object<fusioncompute::FusionCompute_Restore_Servant_Handler, JSON_RPC_Handler>(
      gobbler, &_gobble_FusionCompute_Restore_Servant_Handler);
}
