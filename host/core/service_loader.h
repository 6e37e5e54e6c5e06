#pragma once
// Loads plug-ins through ACE's Service Configurator from a svc.conf of `dynamic` lines, one per
// exported factory:
//
//   dynamic FusionCompute_Instance_Handler Service_Object * /path/libfusioncompute.so:_make_FusionCompute_Instance_Handler() ""
//
// The configurator calls each factory, then the object's init; close() runs every object's
// fini and its destroyer and unloads the libraries. One loader per process at a time.
#include <ace/Dynamic_Service.h>
#include <ace/Service_Object.h>

#include <string>
#include <vector>

class Service_Loader {
public:
  static constexpr int THREAD_WAIT_SECONDS = 60;

  Service_Loader() = default;
  ~Service_Loader();
  Service_Loader(const Service_Loader&) = delete;
  Service_Loader& operator=(const Service_Loader&) = delete;

  // 0 when every line of `svc_conf` loaded; -1 with the reason otherwise (the lines that did
  // load stay loaded until close()).
  int open(const std::string& svc_conf, std::string& error);
  // Waits for the threads the plug-ins started through the ACE thread manager to end and
  // finish exiting (at most THREAD_WAIT_SECONDS), then finalises and unloads everything; safe
  // to call twice. When threads still run, nothing is unloaded.
  void close();
  bool is_open() const { return open_; }

  // The loaded service object named `name` as a T, or null.
  template <class T>
  T* find(const std::string& name) const
  {
    return open_ ? ACE_Dynamic_Service<T>::instance(name.c_str()) : nullptr;
  }

  // Names of the loaded services, in the order the configuration gave them.
  std::vector<std::string> names() const;

private:
  bool open_ = false;
};
