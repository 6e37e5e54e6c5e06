#pragma once
// The plug-in's exported factories. The host's Service Configurator calls _make_NAME with a
// pointer through which the factory stores its destroyer _gobble_NAME; the factory allocates
// the service object without throwing and answers null with errno ENOMEM when that fails. The
// destroyer deletes a non-null object through its virtual destructor.
//
//   FUSIONCOMPUTE_EXPORT Instance_Handler* _make_X(Instance_Handler_Exterminator* gobbler)
//   {
//     return make_service_object<X, Instance_Handler>(gobbler, &_gobble_X);
//   }
#include <ace/Service_Object.h>

#include <cerrno>
#include <new>

#define FUSIONCOMPUTE_EXPORT extern "C" __attribute__((visibility("default")))

template <class Object, class Base>
Base* make_service_object(void (**gobbler)(void*), void (*destroyer)(void*))
{
  if (gobbler != nullptr)
    *gobbler = destroyer;
  Object* const object = new (std::nothrow) Object;
  if (object == nullptr)
    errno = ENOMEM;
  return object;
}

// `p` is the object as the Service Configurator holds it: a service object pointer.
template <class Base>
Base* service_object_cast(void* p)
{
  return static_cast<Base*>(static_cast<ACE_Service_Object*>(p));
}

template <class Base>
void gobble_service_object(void* p)
{
  if (p != nullptr)
    delete service_object_cast<Base>(p);
}
