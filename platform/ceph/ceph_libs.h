#pragma once
// The Ceph libraries, loaded when first opened: librados and librbd (and the some forty
// libraries they pull in) cost every process that links them a noticeable start-up, and only
// FusionOne disks need them. open() loads the library (library_name below library_folder when
// given, else the system's librados.so.2 / librbd.so.1), looks up every function this build
// calls, checks that the library answers (its version) and records it. The functions are
// called through api() after a successful open only; the library stays loaded until the
// process ends.
#include <rados/librados.h>
#include <rbd/librbd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace ceph {

// What opening one of the libraries found: whether it answered, and its major version.
class Ceph_Library {
public:
  explicit operator bool() const { return open_.load(std::memory_order_acquire); }
  int major() const { return major_.load(); }
  // Why the last open failed.
  std::string error() const;

protected:
  // Loads the library; nullptr (and error()) when it cannot be.
  void* load_(const char* library_folder, const char* library_name, const char* default_name);
  // Looks name up in handle into *fn; false (and error()) when the library lacks it.
  template <class Fn>
  bool find_(void* handle, const char* name, Fn& fn)
  {
    fn = reinterpret_cast<Fn>(symbol_(handle, name));
    return fn != nullptr;
  }
  // Records the major version the library answered; true when it is one (above 0).
  bool answered(int major)
  {
    major_ = major;
    open_.store(major > 0, std::memory_order_release);
    return major > 0;
  }

  std::mutex lock_;  // serialises open

private:
  void* symbol_(void* handle, const char* name);

  std::atomic<bool> open_{false};
  std::atomic<int> major_{0};
  mutable std::mutex error_lock_;
  std::string error_;
};

struct Rados_Api {
  decltype(&::rados_version) version = nullptr;
  decltype(&::rados_create) create = nullptr;
  decltype(&::rados_shutdown) shutdown = nullptr;
  decltype(&::rados_conf_get) conf_get = nullptr;
  decltype(&::rados_conf_set) conf_set = nullptr;
  decltype(&::rados_conf_read_file) conf_read_file = nullptr;
  decltype(&::rados_connect) connect = nullptr;
  decltype(&::rados_ioctx_create) ioctx_create = nullptr;
  decltype(&::rados_ioctx_destroy) ioctx_destroy = nullptr;
  decltype(&::rados_ioctx_set_namespace) ioctx_set_namespace = nullptr;
};

struct Rbd_Api {
  decltype(&::rbd_version) version = nullptr;
  decltype(&::rbd_open) open = nullptr;
  decltype(&::rbd_open_read_only) open_read_only = nullptr;
  decltype(&::rbd_close) close = nullptr;
  decltype(&::rbd_create) create = nullptr;
  decltype(&::rbd_get_size) get_size = nullptr;
  decltype(&::rbd_diff_iterate2) diff_iterate2 = nullptr;
  decltype(&::rbd_read2) read2 = nullptr;
  decltype(&::rbd_write2) write2 = nullptr;
  decltype(&::rbd_write_zeroes) write_zeroes = nullptr;
  decltype(&::rbd_flush) flush = nullptr;
  decltype(&::rbd_snap_create) snap_create = nullptr;
  decltype(&::rbd_snap_remove) snap_remove = nullptr;
};

class Librados_Wrapper : public Ceph_Library {
public:
  static Librados_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
  const Rados_Api& api() const { return api_; }

private:
  Rados_Api api_;
};

class Librbd_Wrapper : public Ceph_Library {
public:
  static Librbd_Wrapper* instance();
  bool open(const char* library_folder, const char* library_name);
  const Rbd_Api& api() const { return api_; }

private:
  Rbd_Api api_;
};

// The functions of the opened libraries.
inline const Rados_Api& rados() { return Librados_Wrapper::instance()->api(); }
inline const Rbd_Api& rbd() { return Librbd_Wrapper::instance()->api(); }

} // namespace ceph
