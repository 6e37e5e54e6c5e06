/*
 * Runs a stored function object on a thread started by the ACE thread manager. spawn blocks on a
 * stack event until the new thread has run handle_starting and copied the function and the running
 * flag, so a detached thread never touches the helper again. A joinable thread is tracked in _tid
 * until join clears it.
 */
#include "backup/qorv/thread_helper.h"

#include <ace/Event.h>
#include <ace/OS_NS_Thread.h>

Thread_Helper::Thread_Helper(int flag, int priority)
    : _tid(ACE_OS::NULL_thread), _started(nullptr), _flag(flag), _priority(priority)
{
}

Thread_Helper::~Thread_Helper()
{
  join();
}

void Thread_Helper::handle_starting() {}

int Thread_Helper::spawn()
{
  ACE_Event started(0, 0);  // auto-reset, not signalled
  // _started points at this stack event only while spawn runs, so ACE_Thread_Func must signal it
  // before spawn returns.
  _started = &started;
  int result;
  if ((_flag & THR_DETACHED) != 0) {
    ACE_thread_t ignored;
    result = ACE_Thread_Manager::instance()->spawn(&Thread_Helper::ACE_Thread_Func, this, _flag,
                                                   &ignored, nullptr, _priority, -1, nullptr, 0,
                                                   nullptr);
  } else {
    // The flag is allocated once and reused, so a finished thread's copied pointer stays valid for
    // the helper's lifetime.
    if (_running)
      _running->store(true);
    else
      _running = std::make_unique<std::atomic<bool>>(true);
    result = ACE_Thread_Manager::instance()->spawn(&Thread_Helper::ACE_Thread_Func, this, _flag,
                                                   &_tid, nullptr, _priority, -1, nullptr, 0,
                                                   nullptr);
    if (result < 0) {
      _running->store(false);
      _tid = ACE_OS::NULL_thread;
    }
  }
  // Waits only on success, because a failed spawn has no thread to signal the event.
  if (result >= 0)
    started.wait();
  _started = nullptr;
  return result;
}

ACE_THR_FUNC_RETURN Thread_Helper::ACE_Thread_Func(void* arg)
{
  Thread_Helper* const self = static_cast<Thread_Helper*>(arg);
  self->handle_starting();
  const function_type fn = self->_function;
  std::atomic<bool>* const running =
      (self->_flag & THR_DETACHED) != 0 ? nullptr : self->_running.get();
  self->_started->signal();
  // From here on a detached thread must not touch the helper: it may be gone.
  if (fn)
    fn();
  if (running != nullptr)
    running->store(false);
  return 0;
}

void Thread_Helper::join()
{
  if (!exists())
    return;
  ACE_Thread_Manager::instance()->join(_tid, nullptr);
  _tid = ACE_OS::NULL_thread;
}

bool Thread_Helper::exists() const
{
  return !ACE_OS::thr_equal(_tid, ACE_OS::NULL_thread);
}
