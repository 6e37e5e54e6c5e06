#pragma once
// Starts one function object on a thread of the ACE thread manager. spawn returns only after the
// new thread has run handle_starting() and taken its own copy of the function, so a helper that
// started a detached thread may go out of scope at once. A joinable thread is joined by join()
// or by the destructor.
//
//   Thread_Helper helper(THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED, ACE_DEFAULT_THREAD_PRIORITY);
//   if (helper.spawn(&Job::rollback, this) < 0) return -1;
#include <ace/Thread_Manager.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class ACE_Event_Base;

class Thread_Helper {
public:
  using function_type = std::function<void()>;

  Thread_Helper(int flag, int priority);
  virtual ~Thread_Helper();
  Thread_Helper(const Thread_Helper&) = delete;
  Thread_Helper& operator=(const Thread_Helper&) = delete;

  // Runs on the new thread before spawn returns; a hook for derived classes.
  virtual void handle_starting();

  // Binds the callable to the arguments (a result is dropped) and starts it. -1 when a joinable
  // thread is still registered; otherwise the thread manager's result, negative on failure.
  template <class F, class... Args>
  int spawn(F&& f, Args&&... args)
  {
    if (exists())
      return -1;
    _function = std::bind(std::forward<F>(f), std::forward<Args>(args)...);
    return spawn();
  }
  int spawn();

  // Waits for the joinable thread, if any.
  void join();
  bool exists() const;

  ACE_thread_t tid() const { return _tid; }
  // True while a joinable thread's function runs.
  bool running() const { return _running && _running->load(); }
  long flag() const { return _flag; }
  void flag(long f) { _flag = f; }
  long priority() const { return _priority; }
  void priority(long p) { _priority = p; }

  static ACE_THR_FUNC_RETURN ACE_Thread_Func(void* arg);

private:
  ACE_thread_t _tid;
  function_type _function;
  std::unique_ptr<std::atomic<bool>> _running;
  ACE_Event_Base* _started;  // the start handshake, set only while spawn() runs; not owned
  long _flag;
  long _priority;
};
