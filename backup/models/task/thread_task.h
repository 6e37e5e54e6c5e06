#pragma once
// A task record with a body that a worker thread runs.
#include "backup/models/task/basic_task.h"

template <class TASK_TYPE>
class Thread_Task : public Basic_Task<TASK_TYPE> {
public:
  ~Thread_Task() override = default;
  // The task body; reports every failure through its result and must not throw.
  virtual Task_Base::Error call() = 0;
};
