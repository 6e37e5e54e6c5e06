#pragma once
// A service object that makes objects of type T on request: a plug-in's factory returns one
// (its parser creators make YAJL_Handler parsers). The host calls init after loading and fini
// before unloading; the Service Configurator may call fini again through the destroyer, so fini
// is idempotent.
#include "platform/json/yajl_handler.h"

#include <ace/Service_Object.h>

#include <atomic>

template <class T>
class Object_Creator_T : public ACE_Service_Object {
public:
  using object_type = T;

  Object_Creator_T() = default;
  ~Object_Creator_T() override = default;

  int init(int, ACE_TCHAR*[]) override
  {
    active_ = true;
    return 0;
  }
  // Only the first fini after an init does anything.
  int fini() override
  {
    active_.exchange(false);
    return 0;
  }
  bool active() const { return active_; }

  // A new object, or null with errno set; give it back through destroy.
  virtual T* create() = 0;
  virtual void destroy(T* object) = 0;

private:
  std::atomic<bool> active_{false};
};

// The destroyer a factory stores through its gobbler argument.
using Object_Creator_Exterminator = void (*)(void*);

// One instance for every user, emitted in the platform library.
extern template class Object_Creator_T<YAJL_Handler>;
