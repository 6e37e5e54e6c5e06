#pragma once
// The record of one VRM request that starts an asynchronous task: the request's parameters go
// in, the task URI (and the URI of a created object) come back from VRM's reply, and the task
// wait sets `success`.
#include "platform/json/json_spirit_value.h"

#include <cstdint>
#include <string>

namespace fusioncompute {

struct Vrm_Task {
  std::string uri;       // "taskUri"
  bool success = false;  // set by the task wait

  Vrm_Task() = default;
  virtual ~Vrm_Task() = default;
  Vrm_Task(const Vrm_Task&) = default;
  Vrm_Task& operator=(const Vrm_Task&) = default;

  // Reads "taskUri" (required); false after logging.
  bool operator<<(const json_spirit::Object& obj);
};

using Start_VM_Task = Vrm_Task;
using Create_Virtual_Nics_Task = Vrm_Task;
using Restore_By_Snapshot_Task = Vrm_Task;
using Attach_Volume_Task = Vrm_Task;

struct Stop_VM_Task : Vrm_Task {
  bool force = false;  // "force" when true, "safe" when false

  explicit Stop_VM_Task(bool f) : force(f) {}
};

struct Delete_Snapshot_Task : Vrm_Task {
  enum { MIN_SPEED = 10, MAX_SPEED = 500 };

  std::uint16_t speed = MIN_SPEED;  // always within MIN_SPEED..MAX_SPEED

  explicit Delete_Snapshot_Task(std::uint16_t sp);
};

struct Create_VM_Task : Vrm_Task {
  std::string vm_uri;  // "uri" of the reply

  // Reads "taskUri" and "uri" (both required); false after logging.
  bool operator<<(const json_spirit::Object& obj);
};

struct Create_Volume_Task : Vrm_Task {
  std::string vol_uri;  // "uri" of the reply
};

struct Create_Snapshot_Task : Vrm_Task {
  std::string name;
  std::string description;
  std::string type;
  std::string snapshot_uri;  // "uri" of the reply
  bool memory_shot = false;  // "needMemoryShot"
  bool consistent = false;   // "isConsistent"
};

struct Create_Resource_Task : Vrm_Task {
  std::int32_t delay = 0;
  std::string type;                 // "taskType"
  std::string trans_ip;             // "ip"
  std::string start_snap_urn;       // "snapUrn1" when not empty
  std::string end_snap_urn;         // "snapUrn2" when not empty
  std::string vol_cbt_create_time;
  bool ssl_mode = false;            // "transMode": "lanssl" when true, "lan" when false
};

} // namespace fusioncompute
