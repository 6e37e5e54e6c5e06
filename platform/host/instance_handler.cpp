/*
 * Default behaviour of Instance_Handler: every instance is in state "unknown", logons are refused
 * with -1, and logoffs and option updates succeed.
 */
#include "platform/host/instance_handler.h"

Instance_Handler::Instance_Handler(const char* name) : name_(name != nullptr ? name : "") {}
Instance_Handler::~Instance_Handler() = default;

void Instance_Handler::get_state(const char*, std::string& state)
{
  state = "unknown";
}

int Instance_Handler::get_states(const instances_type& instances, states_type& states)
{
  // Entries of states for other names are left as they are, and existing ones are overwritten; the
  // result is 0 whatever get_state reported.
  for (const auto& i : instances) {
    std::string state;
    get_state(i.first.c_str(), state);
    states[i.first] = state;
  }
  return 0;
}

int Instance_Handler::logon(const char*, const char*, const char*, const json_spirit::Object*)
{
  return -1;
}

int Instance_Handler::logoff(const char*) { return 0; }
int Instance_Handler::update_options(const char*, const json_spirit::Object&) { return 0; }
