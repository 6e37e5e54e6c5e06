/*
 * Reports one fixed proxy instance and exports the C entry points that make and dispose of the
 * handler as an Instance_Handler.
 */
#include "backup/fusioncompute/agent/instance_handler/fusioncompute_instance_handler.h"

#include "backup/job/service_factory.h"

FusionCompute_Instance_Handler::FusionCompute_Instance_Handler()
  : Instance_Handler("FusionCompute")
{
}

FusionCompute_Instance_Handler::~FusionCompute_Instance_Handler() = default;

int FusionCompute_Instance_Handler::probe_instances(instances_type& instances)
{
  // Each probe writes its entry under the instance name, so a repeated probe replaces it rather
  // than adding a second.
  auto instance = std::make_shared<Instance>();
  instance->type = "fusioncompute";
  instance->name = "FusionCompute_Proxy";
  instance->options["is_proxy"] = true;
  instances[instance->name] = std::move(instance);
  return 0;
}

void FusionCompute_Instance_Handler::get_state(const char*, std::string& state)
{
  state = "enabled";
}

// Takes any name, user and password without a check and reports success.
int FusionCompute_Instance_Handler::logon(const char*, const char*, const char*,
                                          const json_spirit::Object*)
{
  return 0;
}

FUSIONCOMPUTE_EXPORT void _gobble_FusionCompute_Instance_Handler(void* p)
{
  gobble_service_object<Instance_Handler>(p);
}

FUSIONCOMPUTE_EXPORT Instance_Handler* _make_FusionCompute_Instance_Handler(
    Instance_Handler_Exterminator* gobbler)
{
  return make_service_object<FusionCompute_Instance_Handler, Instance_Handler>(
      gobbler, &_gobble_FusionCompute_Instance_Handler);
}
