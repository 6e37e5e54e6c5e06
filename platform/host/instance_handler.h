#pragma once
// Instance handlers: service objects through which a plug-in reports the instances (the
// protected systems) that this agent serves.
#include "platform/json/json_spirit_value.h"

#include <ace/Service_Object.h>

#include <map>
#include <memory>
#include <string>

struct Instance {
  std::string type;
  std::string name;
  std::string uuid;
  json_spirit::Object options;
  json_spirit::Object logon_options;
};

class Instance_Handler : public ACE_Service_Object {
public:
  using instances_type = std::map<std::string, std::shared_ptr<Instance>>;
  using states_type = std::map<std::string, std::string>;

  explicit Instance_Handler(const char* name);
  ~Instance_Handler() override;

  int init(int, ACE_TCHAR*[]) override { return 0; }
  int fini() override { return 0; }

  const std::string& handler_name() const { return name_; }

  // Adds or replaces the handler's instances in `instances`, by name; 0 or -1.
  virtual int probe_instances(instances_type& instances) = 0;
  // The state of the named instance ("unknown" unless the handler knows better).
  virtual void get_state(const char* name, std::string& state);
  // get_state for every instance of `instances`.
  virtual int get_states(const instances_type& instances, states_type& states);
  // Log on to or off an instance; the default refuses logons and accepts logoffs.
  virtual int logon(const char* name, const char* user, const char* password,
                    const json_spirit::Object* options);
  virtual int logoff(const char* name);
  virtual int update_options(const char* name, const json_spirit::Object& options);

private:
  std::string name_;
};

using Instance_Handler_Exterminator = void (*)(void*);
