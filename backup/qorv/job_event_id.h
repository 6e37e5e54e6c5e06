#pragma once
// The identifier of a job event; the one class the plug-in exports (the host resolves its
// constructor, destructor and id() in the library).
#include <ace/Basic_Types.h>

class __attribute__((visibility("default"))) Job_Event_ID {
public:
  Job_Event_ID();
  ~Job_Event_ID();
  ACE_UINT32 id() const;

private:
  ACE_UINT32 id_;
};
