// Client_IO_Ex over a pool folder: which URLs and image paths it accepts, overwrite, and
// what close and remove leave behind.
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_writer.h"
#include "tests/storage/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using storage_test::Temp_Dir;

class Pool_IO : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(0, mkdir(pool_.c_str(), 0750)); }

  bool exists(const std::string& p) const
  {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }

  // Writes a sealed, empty image.
  bool write_empty(Client_IO_Ex& io, const std::string& path)
  {
    static const unsigned char uuid[16] = {1};
    if (!io.open(path, Client_IO::OPEN_WRITE, 0, 0))
      return false;
    Image_Block_Writer w(&io);
    return w.init(512, 4096, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0) &&
           w.write_blocks(nullptr, [](void*&, std::uint32_t, std::int64_t) -> ssize_t { return -1; }) &&
           io.close();
  }

  // A child process writes part of an image at path and is killed outright (no destructor, no
  // close), as a servant is; false when it failed before it was killed.
  bool kill_a_writer_mid_image(const std::string& path) const
  {
    const pid_t child = fork();
    if (child < 0)
      return false;
    if (child == 0) {
      Client_IO_Ex w;
      std::string data(256 << 10, 'x');
      struct iovec v = {&data[0], data.size()};
      if (w.connect(pool_, Client_IO_Base::Options()) && w.open(path, Client_IO::OPEN_WRITE, 0, 0) &&
          w.write(&v, 1))
        raise(SIGKILL);
      _exit(1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFSIGNALED(status);
  }

  // The names in a folder of the pool, hidden ones included, sorted.
  std::vector<std::string> names_in(const std::string& folder) const
  {
    std::vector<std::string> out;
    if (DIR* d = opendir((pool_ + "/" + folder).c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          out.push_back(e->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Temp_Dir dir_;
  std::string pool_ = dir_.path() + "/pool";
};

// A pool whose file system has no O_TMPFILE, as an NFS mount, for one test.
struct No_Tmpfile {
  No_Tmpfile() { setenv("FC_TEST_NO_O_TMPFILE", "1", 1); }
  ~No_Tmpfile() { unsetenv("FC_TEST_NO_O_TMPFILE"); }
  No_Tmpfile(const No_Tmpfile&) = delete;
  No_Tmpfile& operator=(const No_Tmpfile&) = delete;
};

TEST_F(Pool_IO, connect_takes_pool_folders_only)
{
  ASSERT_TRUE(std::ofstream(dir_.path() + "/plain-file").good());
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"file://" + pool_, true},
      {pool_, true},
      {pool_ + "/", true},
      {pool_ + "/host-1", true},  // a host's folder below the pool is made
      {pool_ + "/a/b", false},    // but not two levels
      {"file://" + pool_ + "/../pool", false},
      {pool_ + "/./x", false},
      {"relative/pool", false},
      {"", false},
      {"http://backup-server/pool", false},
      {dir_.path() + "/plain-file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client_IO_Ex io;
    EXPECT_EQ(c.ok, io.connect(c.url, Client_IO_Base::Options())) << io.error_text();
    if (!c.ok) {
      EXPECT_STRNE("", io.error_text());
    }
  }
  EXPECT_TRUE(exists(pool_ + "/host-1"));
  EXPECT_FALSE(exists(pool_ + "/a"));
}

TEST_F(Pool_IO, image_paths_never_leave_the_pool)
{
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_, Client_IO_Base::Options()));
  const char* refused[] = {"", "/etc/passwd", "../outside", "a/../../outside", "a//b", "./a",
                           "a/.", "a/", "..", "a/b/.."};
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(io.open(p, Client_IO::OPEN_WRITE, 0, 0));
    EXPECT_NE(nullptr, std::strstr(io.error_text(), "Refused image path"));
    EXPECT_FALSE(io.open(p, Client_IO::OPEN_READ, 0, 0));
    EXPECT_FALSE(io.remove(p));
  }
  EXPECT_FALSE(exists(dir_.path() + "/outside"));
  EXPECT_FALSE(io.open("x.img", 3, 0, 0));
  Client_IO_Ex unconnected;
  EXPECT_FALSE(unconnected.open("x.img", Client_IO::OPEN_READ, 0, 0));
  EXPECT_FALSE(unconnected.remove("x.img"));
}

TEST_F(Pool_IO, overwrite_decides_whether_an_image_may_be_replaced)
{
  Client_IO_Base::Options keep;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_, keep));
  ASSERT_TRUE(write_empty(io, "h/1.img")) << io.error_text();
  const std::uint64_t size = io.stored_size();
  EXPECT_GT(size, 0u);
  EXPECT_FALSE(io.open("h/1.img", Client_IO::OPEN_WRITE, 0, 0));
  EXPECT_NE(nullptr, std::strstr(io.error_text(), "exists"));

  Client_IO_Base::Options replace;
  replace.overwrite = true;
  Client_IO_Ex io2;
  ASSERT_TRUE(io2.connect(pool_, replace));
  EXPECT_TRUE(write_empty(io2, "h/1.img")) << io2.error_text();
  EXPECT_EQ(size, io2.stored_size());
}

TEST_F(Pool_IO, one_image_at_a_time_and_unfinished_images_vanish)
{
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_, Client_IO_Base::Options()));
  EXPECT_TRUE(io.close());  // nothing open
  {
    Client_IO_Ex w;
    ASSERT_TRUE(w.connect(pool_, Client_IO_Base::Options()));
    ASSERT_TRUE(w.open("d/left.img", Client_IO::OPEN_WRITE, 0, 0));
    EXPECT_FALSE(w.open("d/other.img", Client_IO::OPEN_WRITE, 0, 0));
    EXPECT_FALSE(w.connect(pool_, Client_IO_Base::Options()));
    // destroyed while open: the temporary file goes with it, and so does the folder it made
  }
  EXPECT_FALSE(exists(pool_ + "/d"));
  EXPECT_TRUE(exists(pool_));
  EXPECT_FALSE(io.open("d/left.img", Client_IO::OPEN_READ, 0, 0));
  EXPECT_TRUE(io.remove("d/left.img"));

  ASSERT_TRUE(write_empty(io, "d/done.img"));
  EXPECT_FALSE(io.open("d", Client_IO::OPEN_READ, 0, 0));  // a folder is not an image
  EXPECT_TRUE(io.remove("d/done.img"));
  EXPECT_FALSE(exists(pool_ + "/d/done.img"));
}

// Folders that a discarded or removed image leaves empty go, up to the connected folder and no
// further, while folders that hold anything stay; a writer whose folder went while its image
// had no name yet still stores it.
TEST_F(Pool_IO, folders_left_empty_go_and_a_writer_beside_them_keeps_its_image)
{
  const std::string host = pool_ + "/host-1";
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(host, Client_IO_Base::Options()));
  ASSERT_TRUE(write_empty(io, "set-1/vol-a/0.img"));
  {
    Client_IO_Ex canceled;
    ASSERT_TRUE(canceled.connect(host, Client_IO_Base::Options()));
    ASSERT_TRUE(canceled.open("set-2/vol-a/0.img", Client_IO::OPEN_WRITE, 0, 0));
    EXPECT_FALSE(canceled.close());  // never sealed: discarded
    ASSERT_TRUE(canceled.open("set-1/vol-b/0.img", Client_IO::OPEN_WRITE, 0, 0));
  }
  EXPECT_FALSE(exists(pool_ + "/host-1/set-2"));
  EXPECT_FALSE(exists(pool_ + "/host-1/set-1/vol-b"));
  EXPECT_TRUE(exists(pool_ + "/host-1/set-1/vol-a/0.img"));

  // Two writers in one folder: the first discards its image while the second's has no name yet.
  Client_IO_Ex first, second;
  ASSERT_TRUE(first.connect(host, Client_IO_Base::Options()));
  ASSERT_TRUE(second.connect(host, Client_IO_Base::Options()));
  ASSERT_TRUE(first.open("set-3/vol/0.img", Client_IO::OPEN_WRITE, 0, 0));
  ASSERT_TRUE(second.open("set-3/vol/1.img", Client_IO::OPEN_WRITE, 0, 0));
  EXPECT_FALSE(first.close());
  static const unsigned char uuid[16] = {2};
  Image_Block_Writer w(&second);
  ASSERT_TRUE(w.init(512, 4096, 1, 0) && w.write_superblock(uuid, uuid, 0, nullptr, 0) &&
              w.write_blocks(nullptr, [](void*&, std::uint32_t, std::int64_t) -> ssize_t { return -1; }));
  EXPECT_TRUE(second.close()) << second.error_text();
  EXPECT_TRUE(exists(pool_ + "/host-1/set-3/vol/1.img"));

  // Removing the last images takes their folders; the connected folder stays.
  EXPECT_TRUE(io.remove("set-1/vol-a/0.img"));
  EXPECT_TRUE(io.remove("set-3/vol/1.img"));
  EXPECT_FALSE(exists(pool_ + "/host-1/set-1"));
  EXPECT_FALSE(exists(pool_ + "/host-1/set-3"));
  EXPECT_TRUE(exists(host));
}

TEST_F(Pool_IO, a_writer_killed_mid_image_leaves_nothing_in_the_pool)
{
  ASSERT_EQ(0, mkdir((pool_ + "/k").c_str(), 0750));
  ASSERT_TRUE(kill_a_writer_mid_image("k/cut.img")) << "the writer failed before it was killed";
  DIR* d = opendir((pool_ + "/k").c_str());
  ASSERT_NE(nullptr, d);
  std::string left;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      left += std::string(e->d_name) + " ";
  closedir(d);
  EXPECT_EQ("", left);
}

// Without O_TMPFILE an image is written under a hidden name beside its own: publishing renames
// it, discarding removes it, and only a writer killed outright leaves it, where
// temporary_files finds it.
TEST_F(Pool_IO, without_o_tmpfile_only_a_killed_writer_leaves_its_hidden_file)
{
  const No_Tmpfile no_tmpfile;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_, Client_IO_Base::Options()));
  ASSERT_TRUE(io.open("v/0.img", Client_IO::OPEN_WRITE, 0, 0)) << io.error_text();
  std::vector<std::string> temps;
  ASSERT_TRUE(io.temporary_files("v/0.img", temps)) << io.error_text();
  ASSERT_EQ(temps.size(), 1u) << "no hidden file while the image is written";
  EXPECT_EQ(temps[0].compare(0, 9, "v/.0.img."), 0) << temps[0];
  EXPECT_EQ(temps[0].size(), std::string("v/.0.img.XXXXXX").size()) << temps[0];
  EXPECT_FALSE(io.close());  // unsealed: discarded with its hidden file and its folder
  EXPECT_FALSE(exists(pool_ + "/v"));

  ASSERT_TRUE(write_empty(io, "v/0.img")) << io.error_text();
  EXPECT_EQ(names_in("v"), std::vector<std::string>{"0.img"});
  {
    Client_IO_Ex w;
    ASSERT_TRUE(w.connect(pool_, Client_IO_Base::Options()));
    ASSERT_TRUE(w.open("v/1.img", Client_IO::OPEN_WRITE, 0, 0));
  }  // destroyed while open
  EXPECT_EQ(names_in("v"), std::vector<std::string>{"0.img"});

  ASSERT_TRUE(kill_a_writer_mid_image("k/cut.img")) << "the writer failed before it was killed";
  const std::vector<std::string> left = names_in("k");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].compare(0, 9, ".cut.img."), 0) << left[0];
  ASSERT_TRUE(io.temporary_files("k/cut.img", temps)) << io.error_text();
  EXPECT_EQ(temps, std::vector<std::string>{"k/" + left[0]});
}

// temporary_files names only regular files of the two temporary forms of that image's name in
// its own folder; a folder that is gone has none, one that cannot be read (a link planted in its
// place, a file) is a failure. remove_empty_folder never removes what a folder holds.
TEST_F(Pool_IO, temporary_files_and_empty_folders_are_told_by_name_and_place)
{
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_, Client_IO_Base::Options()));
  const std::string vol = pool_ + "/run/vol";
  ASSERT_EQ(0, mkdir((pool_ + "/run").c_str(), 0750));
  ASSERT_EQ(0, mkdir(vol.c_str(), 0750));
  ASSERT_EQ(0, mkdir((pool_ + "/run/other").c_str(), 0750));
  for (const char* name : {".0.zst.AbC123", ".0.zst.4242-7",
                           ".0.zst.abc12", ".0.zst.AbC12!", ".0.zst.AbC1234", ".0.zst.42-", ".0.zst.-7",
                           ".0.zst.4-2-7", ".0.zst.", ".1.zst.AbC123", ".10.zst.AbC123", "0.zst.AbC123",
                           "0.zst", "x.0.zst.AbC123"})
    ASSERT_TRUE(std::ofstream(vol + "/" + name).good()) << name;
  ASSERT_TRUE(std::ofstream(pool_ + "/run/other/.0.zst.AbC123").good());
  ASSERT_EQ(0, mkdir((vol + "/.0.zst.Dir123").c_str(), 0750));
  ASSERT_EQ(0, symlink((vol + "/0.zst").c_str(), (vol + "/.0.zst.Lnk123").c_str()));

  std::vector<std::string> temps;
  ASSERT_TRUE(io.temporary_files("run/vol/0.zst", temps)) << io.error_text();
  EXPECT_EQ(temps, (std::vector<std::string>{"run/vol/.0.zst.4242-7", "run/vol/.0.zst.AbC123"}));
  ASSERT_TRUE(io.temporary_files("run/vol/1.zst", temps)) << io.error_text();
  EXPECT_EQ(temps, std::vector<std::string>{"run/vol/.1.zst.AbC123"});
  ASSERT_TRUE(io.temporary_files("run/gone/0.zst", temps)) << io.error_text();
  EXPECT_TRUE(temps.empty());
  EXPECT_FALSE(io.temporary_files("../run/vol/0.zst", temps));

  ASSERT_EQ(0, symlink(vol.c_str(), (pool_ + "/run/link").c_str()));
  EXPECT_FALSE(io.temporary_files("run/link/0.zst", temps)) << "a link in the folder's place was followed";
  EXPECT_FALSE(io.temporary_files("run/vol/0.zst/0.zst", temps)) << "a file taken for a folder";

  EXPECT_TRUE(io.remove_empty_folder("run/other"));
  EXPECT_TRUE(exists(pool_ + "/run/other/.0.zst.AbC123"));
  ASSERT_EQ(0, mkdir((pool_ + "/run/empty").c_str(), 0750));
  EXPECT_TRUE(io.remove_empty_folder("run/empty"));
  EXPECT_FALSE(exists(pool_ + "/run/empty"));
  EXPECT_TRUE(io.remove_empty_folder("run/empty"));  // gone already
  EXPECT_FALSE(io.remove_empty_folder("run/link"));
  EXPECT_TRUE(exists(vol + "/0.zst"));
}

} // namespace
