#pragma once
// What a job leaves behind besides its activity: named result values, the restore paths of a
// restore, the alerts it wrote and the events it sent, kept by the job for the host.
#include "platform/json/json_spirit_value.h"

#include <string>
#include <vector>

struct Job_Result {
  struct Restore_Path_Entry {
    std::string pool_uuid;
    std::string pool_name;
    std::string set_uuid;
    std::string set_name;
    std::string subtype;
  };

  json_spirit::Object values;  // set_result(key, value)
  std::vector<Restore_Path_Entry> restore_paths;

  // {"values": {...}, "restore_paths": [{"pool_uuid", ...}]}
  json_spirit::Value to_json() const;
};

struct Job_Alert {
  int level = 0;
  int code = 0;
  int flags = 0;
  json_spirit::Value params;
  int count = 0;
};

enum Job_Event_Kind {
  JOB_EVENT_START,
  JOB_EVENT_SUCCESS,
  JOB_EVENT_CANCELED,
  JOB_EVENT_FAILURE,
  JOB_EVENT_VM_PROGRESS,
};

struct Job_Event_Record {
  Job_Event_Kind kind;
  int code;          // failures: the code given
  std::string text;  // the line printed for the event
};

// How a run ended, as the host reports it.
enum Job_Outcome {
  JOB_OUTCOME_NONE,       // not run, or still running
  JOB_OUTCOME_SUCCEEDED,  // a success event
  JOB_OUTCOME_FAILED,     // a failure event, or no final event at all
  JOB_OUTCOME_CANCELED,   // a cancel event
  JOB_OUTCOME_SKIPPED,    // the job was not active: no events
  JOB_OUTCOME_IDLE,       // a condition or precondition held the job back: no events
};

const char* job_outcome_to_string(Job_Outcome outcome);
