// The fault matrix, Ceph: FusionOne disks (RBD images in the ctest cluster) backed up and
// restored while the cluster refuses the servant's queries or cannot be reached. The faults are
// real conditions, set through the storage row the backup server hands the servants: a Ceph user
// whose rights stop short of the image, a user the cluster does not know, a monitor address where
// nobody listens and one where a listener never answers.
#include "fault_matrix.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace faults_test {
namespace {

// Users the suite makes in the cluster (their rights: make_files_).
const char* const MONITOR_ONLY = "fc-faults-monitor-only";
const char* const READER = "fc-faults-reader";
const char* const HEADER_WRITER = "fc-faults-header-writer";
const char* const NO_DATA = "fc-faults-no-data";
// Rights on an image's metadata objects (without its data objects).
const char* const METADATA = "allow rx object_prefix rbd_header, allow rx object_prefix rbd_id, "
                             "allow rx object_prefix rbd_info, allow rx object_prefix rbd_directory";

const std::vector<Cell> ceph_cells = {
    {"ceph-clean", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", false, true},
    // Connecting works; opening the image (its id, header and snapshot) is refused.
    {"ceph-image-query-refused", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {std::string("username=") + MONITOR_ONLY, "config_file_path={CEPH}/monitor-only.conf"},
     "Failed to open the RBD image ceph://rbd/volume-"},
    // The image opens at the snapshot; listing its extents (the data objects' snapshots) is refused.
    {"ceph-extent-query-refused", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {std::string("username=") + NO_DATA, "config_file_path={CEPH}/no-data.conf"},
     "Failed to list the changed blocks since"},
    {"ceph-unknown-user", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {"username=fc-faults-nobody"}, "Failed to connect to the Ceph cluster: Permission denied"},
    {"ceph-monitor-refuses", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {"config_file_path={CEPH}/refused.conf"}, "Failed to connect to the Ceph cluster: Connection timed out"},
    {"ceph-monitor-silent", Kind::backup, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {"config_file_path={CEPH}/silent.conf"}, "Failed to connect to the Ceph cluster: Connection timed out"},
    {"ceph-restore-clean", Kind::restore, Expect::succeeds, {}, {}, {}, Act::none, "", false, true},
    // One pool read of a chunk being written fails: the chunk is retried like the other kinds'
    // and the restore succeeds byte for byte. The source set has two pieces, whose headers and
    // range tables (4 or 5 reads each: header, its data, footer, table head, table) are read
    // twice before any chunk starts, by the check of the pieces and the check that they are
    // disjoint; read 21 is one of the writers' whichever way.
    {"ceph-restore-pool-read-fails-once", Kind::restore, Expect::succeeds, {}, {},
     {"FC_TEST_POOL_FAULT=read,after=20,count=1"}, Act::none, "", false, true},
    // The user may read the image but not open it for writing.
    {"ceph-restore-open-refused", Kind::restore, Expect::fails, {}, {}, {}, Act::none, "", false, true,
     {std::string("username=") + READER, "config_file_path={CEPH}/reader.conf"},
     "Failed to open the RBD image ceph://rbd/volume-"},
    // The user may open the image and take its lock, but its data objects refuse every write.
    {"ceph-restore-write-refused", Kind::restore, Expect::fails, {}, {}, {}, Act::none, "", false,
     true, {std::string("username=") + HEADER_WRITER, "config_file_path={CEPH}/header-writer.conf"},
     "Failed to write the range ["},
    {"ceph-restore-monitor-silent", Kind::restore, Expect::fails, {}, {}, {}, Act::none, "", false,
     true, {"config_file_path={CEPH}/silent.conf"},
     "Failed to connect to the Ceph cluster: Connection timed out"},
};

class Ceph_Faults_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite()
  {
    start_matrix({&ceph_cells});
    if (!world_ || !world().error().empty() || !world().has_ceph())
      return;
    ready_ = make_files_();
  }

  static void TearDownTestSuite()
  {
    if (world_ && world().has_ceph())
      for (const char* user : {MONITOR_ONLY, READER, HEADER_WRITER, NO_DATA})
        ceph_cli("auth del client." + std::string(user));
    for (int fd : {refused_fd_, silent_fd_})
      if (fd >= 0)
        ::close(fd);
    refused_fd_ = silent_fd_ = -1;
    Fault_Matrix_Test::TearDownTestSuite();
  }

  void SetUp() override
  {
    Fault_Matrix_Test::SetUp();
    if (!world().has_ceph())
      GTEST_SKIP() << "FusionOne disks need Ceph: " << world().no_ceph_reason();
    if (!ready_) {
      std::ifstream log(ceph_dir() + "/cli.log");
      FAIL() << "the Ceph users and configurations of the cells were not made; ceph said:\n"
             << std::string((std::istreambuf_iterator<char>(log)), {});
    }
  }

private:
  static bool ceph_cli(const std::string& args)
  {
    const std::string cmd = "CEPH_CONF=" + world().ceph_conf() + " ceph --connect-timeout 30 " + args +
                            " >>" + ceph_dir() + "/cli.log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // A TCP socket of 127.0.0.1 on a free port, listening (but never accepting) or only bound
  // (connections refused); its port into *port. Kept open for the suite, so that no one else
  // takes the port.
  static int socket_on_free_port(bool listening, int* port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0)
        ::close(fd);
      return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
  }

  // The cluster's configuration with the lines that start as `line` does up to its "=" replaced
  // by it; with short_waits, short client time-outs, so that a cell waits seconds on a cluster
  // that does not answer. False when a line has nothing to replace.
  static bool write_conf(const std::string& name, const std::vector<std::string>& lines,
                         bool short_waits = false)
  {
    std::ifstream in(world().ceph_conf());
    std::ostringstream out;
    std::vector<bool> used(lines.size(), false);
    for (std::string line; std::getline(in, line);) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string key = lines[i].substr(0, lines[i].find('=') + 1);
        if (line.compare(0, key.size(), key) == 0) {
          line = lines[i];
          used[i] = true;
        }
      }
      out << line << "\n";
      if (short_waits && line == "[global]")
        out << "client mount timeout = 3\nrados mon op timeout = 3\nrados osd op timeout = 3\n";
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!used[i])
        return false;
    std::ofstream(ceph_dir() + "/" + name) << out.str();
    return true;
  }

  static bool make_files_()
  {
    int refused = 0, silent = 0;
    refused_fd_ = socket_on_free_port(false, &refused);
    silent_fd_ = socket_on_free_port(true, &silent);
    const std::string dir = ceph_dir();
    return refused_fd_ >= 0 && silent_fd_ >= 0 &&
           write_conf("refused.conf", {"mon host = v2:127.0.0.1:" + std::to_string(refused)}, true) &&
           write_conf("silent.conf", {"mon host = v2:127.0.0.1:" + std::to_string(silent)}, true) &&
           ceph_cli("auth get-or-create client." + std::string(MONITOR_ONLY) + " mon 'allow r' -o " +
                    dir + "/monitor-only.keyring") &&
           write_conf("monitor-only.conf", {"keyring = " + dir + "/monitor-only.keyring"}) &&
           ceph_cli("auth get-or-create client." + std::string(READER) + " mon 'allow r' osd 'allow r' -o " +
                    dir + "/reader.keyring") &&
           write_conf("reader.conf", {"keyring = " + dir + "/reader.keyring"}) &&
           ceph_cli("auth get-or-create client." + std::string(HEADER_WRITER) +
                    " mon 'allow r' osd 'allow rwx object_prefix rbd_header, allow rwx object_prefix rbd_id,"
                    " allow rwx object_prefix rbd_object_map, allow rx' -o " + dir + "/header-writer.keyring") &&
           write_conf("header-writer.conf", {"keyring = " + dir + "/header-writer.keyring"}) &&
           ceph_cli("auth get-or-create client." + std::string(NO_DATA) + " mon 'allow r' osd '" + METADATA +
                    "' -o " + dir + "/no-data.keyring") &&
           write_conf("no-data.conf", {"keyring = " + dir + "/no-data.keyring"});
  }

  static bool ready_;
  static int refused_fd_;
  static int silent_fd_;
};

bool Ceph_Faults_Test::ready_ = false;
int Ceph_Faults_Test::refused_fd_ = -1;
int Ceph_Faults_Test::silent_fd_ = -1;

TEST_F(Ceph_Faults_Test, every_cell_fails_or_succeeds_cleanly)
{
  run_table(ceph_cells);
}

} // namespace
} // namespace faults_test
