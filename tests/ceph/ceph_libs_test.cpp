// Loading the Ceph libraries at their wrappers' open: nothing is loaded before, a wrong library
// is refused with the reason, the right one answers its version. No cluster needed.
#include "platform/ceph/ceph_client.h"
#include "platform/ceph/ceph_libs.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

bool loaded(const char* soname)
{
  void* const h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr)
    ::dlclose(h);
  return h != nullptr;
}

TEST(Ceph_Libs, LoadedOnlyByOpenAndWrongLibrariesAreRefused)
{
  // The process links the Ceph stand-in, not the libraries.
  ASSERT_FALSE(loaded("librados.so.2"));
  ASSERT_FALSE(loaded("librbd.so.1"));
  ceph::Ceph_Client early("admin", true);
  EXPECT_NE(early.error_text().find("not loaded"), std::string::npos) << early.error_text();

  ceph::Librados_Wrapper& rados = *ceph::Librados_Wrapper::instance();
  ceph::Librbd_Wrapper& rbd = *ceph::Librbd_Wrapper::instance();
  struct Case {
    const char* folder;
    const char* name;
    const char* reason;
  };
  const Case wrong[] = {
    {"/nonexistent-folder", nullptr, "/nonexistent-folder/librados.so.2"},
    {nullptr, "libnot-a-ceph-library.so", "libnot-a-ceph-library.so"},
    {nullptr, "libc.so.6", "lacks rados_version"},  // loads, but is not librados
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.reason);
    EXPECT_FALSE(rados.open(c.folder, c.name));
    EXPECT_FALSE(rados);
    EXPECT_NE(rados.error().find(c.reason), std::string::npos) << rados.error();
  }
  EXPECT_FALSE(rbd.open(nullptr, "libc.so.6"));
  EXPECT_NE(rbd.error().find("lacks rbd_version"), std::string::npos) << rbd.error();

  ASSERT_TRUE(rados.open(nullptr, nullptr)) << rados.error();
  ASSERT_TRUE(rbd.open(nullptr, nullptr)) << rbd.error();
  EXPECT_TRUE(rados && rbd);
  EXPECT_GT(rados.major(), 0);
  EXPECT_GT(rbd.major(), 0);
  EXPECT_TRUE(loaded("librados.so.2") && loaded("librbd.so.1"));
  // Open again: nothing changes.
  EXPECT_TRUE(rados.open(nullptr, nullptr));
  // Now a client can be made (it connects nowhere yet).
  ceph::Ceph_Client late("admin", true);
  EXPECT_EQ(late.error_text(), "");
}

} // namespace
