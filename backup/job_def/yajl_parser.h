#pragma once
// The parser of one job document of type T (an options or a source object): a streaming JSON
// handler that also hands out the T it made, to the plug-in as itself through result() and to
// the host as the platform's base type.
#include "platform/job/job_document.h"
#include "platform/json/yajl_handler.h"

#include <ace/Refcounted_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <memory>
#include <type_traits>

template <class T>
class YAJL_Parser : public YAJL_Handler, public Job_Document_Product {
public:
  using pointer = ACE_Refcounted_Auto_Ptr<T, ACE_Thread_Mutex>;

  // A new reference to the T; empty when none could be made.
  virtual pointer result() = 0;

  Job_Options_var job_options() override { return share_i<Job_Options>(); }
  Job_Source_var job_source() override { return share_i<Job_Source>(); }

private:
  // Keeps one reference of result() for as long as the host holds the object.
  struct Release {
    pointer held;
    template <class B>
    void operator()(B*) { held.reset(); }
  };

  template <class B>
  std::shared_ptr<B> share_i()
  {
    if constexpr (std::is_base_of_v<B, T>) {
      pointer p = result();
      T* const object = p.get();
      if (object == nullptr)
        return std::shared_ptr<B>();
      return std::shared_ptr<B>(static_cast<B*>(object), Release{p});
    } else {
      return std::shared_ptr<B>();
    }
  }
};
