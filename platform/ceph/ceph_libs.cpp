#include "platform/ceph/ceph_libs.h"

#include <rados/librados.h>
#include <rbd/librbd.h>

namespace ceph {

Librados_Wrapper* Librados_Wrapper::instance()
{
  static Librados_Wrapper w;
  return &w;
}

bool Librados_Wrapper::open(const char*, const char*)
{
  int major = 0, minor = 0, extra = 0;
  rados_version(&major, &minor, &extra);
  return answered(major);
}

Librbd_Wrapper* Librbd_Wrapper::instance()
{
  static Librbd_Wrapper w;
  return &w;
}

bool Librbd_Wrapper::open(const char*, const char*)
{
  int major = 0, minor = 0, extra = 0;
  rbd_version(&major, &minor, &extra);
  return answered(major);
}

} // namespace ceph
