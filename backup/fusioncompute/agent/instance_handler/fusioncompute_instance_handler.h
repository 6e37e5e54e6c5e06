#pragma once
// Reports the one FusionCompute instance this agent serves: "FusionCompute_Proxy", a proxy
// through which every VRM the backup server names is reached.
#include "platform/host/instance_handler.h"

class FusionCompute_Instance_Handler : public Instance_Handler {
public:
  FusionCompute_Instance_Handler();
  ~FusionCompute_Instance_Handler() override;

  int probe_instances(instances_type& instances) override;
  void get_state(const char* name, std::string& state) override;
  int logon(const char* name, const char* user, const char* password,
            const json_spirit::Object* options) override;
};
