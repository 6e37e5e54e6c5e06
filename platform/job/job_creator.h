#pragma once
// A plug-in's job creator service object: makes the job of a definition. The host loads it
// through the Service Configurator and asks it for every job of its application.
#include "platform/job/job.h"

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Service_Object.h>

class Job_Creator : public ACE_Service_Object {
public:
  Job_Creator() = default;
  ~Job_Creator() override;

  int init(int, ACE_TCHAR*[]) override { return 0; }
  int fini() override { return 0; }

  // The job of `def`; empty when the creator makes no job of its type, or, with errno ENOMEM,
  // when memory ran out.
  virtual ACE_Intrusive_Auto_Ptr<Job> create(Job_Definition_var def) = 0;
};

using Job_Creator_Exterminator = void (*)(void*);
