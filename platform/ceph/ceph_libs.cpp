/*
 * Loads librados and librbd with dlopen on demand and fills a table of their function pointers,
 * with one process-wide wrapper per library. Each open is serialised by lock_ and returns at once
 * if the library is already loaded. The table is published only after every symbol was found and
 * the version call answered. Failure text is kept under error_lock_, so error() can be read at any
 * time.
 */
#include "platform/ceph/ceph_libs.h"

#include <dlfcn.h>

namespace ceph {

std::string Ceph_Library::error() const
{
  std::lock_guard<std::mutex> g(error_lock_);
  return error_;
}

void* Ceph_Library::load_(const char* library_folder, const char* library_name,
                          const char* default_name)
{
  // Folder "lib" with an empty name gives "lib/librbd.so.1".
  std::string path = library_name != nullptr && *library_name != '\0' ? library_name : default_name;
  if (library_folder != nullptr && *library_folder != '\0')
    path = std::string(library_folder) + "/" + path;
  // Local: the Ceph libraries' symbols stay out of the way of everything else loaded.
  void* const h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* const why = ::dlerror();
    std::lock_guard<std::mutex> g(error_lock_);
    error_ = "Failed to load " + path + ": " + (why != nullptr ? why : "unknown error");
  }
  return h;
}

void* Ceph_Library::symbol_(void* handle, const char* name)
{
  ::dlerror();
  // dlerror was called just before, so no earlier error is pending during this lookup.
  void* const p = ::dlsym(handle, name);
  if (p == nullptr) {
    std::lock_guard<std::mutex> g(error_lock_);
    error_ = std::string("The Ceph library lacks ") + name;
  }
  return p;
}

Librados_Wrapper* Librados_Wrapper::instance()
{
  // A function-local static is built once, thread-safely, and lives until the process ends.
  static Librados_Wrapper w;
  return &w;
}

bool Librados_Wrapper::open(const char* library_folder, const char* library_name)
{
  std::lock_guard<std::mutex> g(lock_);
  if (*this)
    return true;
  void* const h = load_(library_folder, library_name, "librados.so.2");
  if (h == nullptr)
    return false;
  // Filled locally and copied into api_ only when every symbol was found, so a failed open leaves
  // api_ unchanged.
  Rados_Api a;
  if (!find_(h, "rados_version", a.version) || !find_(h, "rados_create", a.create) ||
      !find_(h, "rados_shutdown", a.shutdown) || !find_(h, "rados_conf_get", a.conf_get) ||
      !find_(h, "rados_conf_set", a.conf_set) ||
      !find_(h, "rados_conf_read_file", a.conf_read_file) ||
      !find_(h, "rados_connect", a.connect) || !find_(h, "rados_ioctx_create", a.ioctx_create) ||
      !find_(h, "rados_ioctx_destroy", a.ioctx_destroy) ||
      !find_(h, "rados_ioctx_set_namespace", a.ioctx_set_namespace))
    return false;
  api_ = a;
  int major = 0, minor = 0, extra = 0;
  // answered's release store pairs with the acquire in operator bool, so a thread that sees the
  // library open also sees api_.
  api_.version(&major, &minor, &extra);
  return answered(major);
}

Librbd_Wrapper* Librbd_Wrapper::instance()
{
  static Librbd_Wrapper w;
  return &w;
}

bool Librbd_Wrapper::open(const char* library_folder, const char* library_name)
{
  std::lock_guard<std::mutex> g(lock_);
  if (*this)
    return true;
  void* const h = load_(library_folder, library_name, "librbd.so.1");
  if (h == nullptr)
    return false;
  Rbd_Api a;
  if (!find_(h, "rbd_version", a.version) || !find_(h, "rbd_open", a.open) ||
      !find_(h, "rbd_open_read_only", a.open_read_only) || !find_(h, "rbd_close", a.close) ||
      !find_(h, "rbd_create", a.create) || !find_(h, "rbd_get_size", a.get_size) ||
      !find_(h, "rbd_diff_iterate2", a.diff_iterate2) || !find_(h, "rbd_read2", a.read2) ||
      !find_(h, "rbd_write2", a.write2) || !find_(h, "rbd_write_zeroes", a.write_zeroes) ||
      !find_(h, "rbd_flush", a.flush) || !find_(h, "rbd_snap_create", a.snap_create) ||
      !find_(h, "rbd_snap_remove", a.snap_remove))
    return false;
  api_ = a;
  int major = 0, minor = 0, extra = 0;
  api_.version(&major, &minor, &extra);
  return answered(major);
}

} // namespace ceph
