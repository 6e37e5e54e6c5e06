// The fault matrix, storage: the pool's chunk images (write, seal and read failures, a full
// disk), the catalog's commit, the VBS tool of DSWare disks (failing, hanging, talking nonsense).
#include "fault_matrix.h"

namespace faults_test {
namespace {

const std::vector<Cell> storage_cells = {
    {"pool-write-fails-once", Kind::backup, Expect::either, {}, {}, {"FC_TEST_POOL_FAULT=write,count=1"}},
    {"pool-write-fails", Kind::backup, Expect::fails, {}, {}, {"FC_TEST_POOL_FAULT=write,count=0"}},
    {"pool-full", Kind::backup, Expect::fails, {}, {}, {"FC_TEST_POOL_FAULT=write=ENOSPC,after=1,count=0"},
     Act::none, "", false, false, {}, "No space left on device"},
    {"pool-close-fails-once", Kind::backup, Expect::either, {}, {}, {"FC_TEST_POOL_FAULT=close,count=1"}},
    {"pool-close-fails", Kind::backup, Expect::fails, {}, {}, {"FC_TEST_POOL_FAULT=close,count=0"}},
    // a pool without O_TMPFILE (an NFS mount): the failed images' hidden files go with them
    {"no-tmpfile-pool-full", Kind::backup, Expect::fails, {}, {},
     {"FC_TEST_NO_O_TMPFILE=1", "FC_TEST_POOL_FAULT=write=ENOSPC,after=1,count=0"}, Act::none, "", false,
     false, {}, "No space left on device"},
    {"catalog-commit-fails", Kind::backup, Expect::fails, {}, {}, {"FC_TEST_CATALOG_FAULT=commit,count=0"}},
    // The servant's first pool read is the check of the pieces before any write: read again
    // after the pause, and the restore succeeds.
    {"restore-pool-read-fails-once", Kind::restore, Expect::succeeds, {}, {}, {"FC_TEST_POOL_FAULT=read,count=1"}},
    {"restore-pool-read-fails", Kind::restore, Expect::fails, {}, {}, {"FC_TEST_POOL_FAULT=read,count=0"}},
    {"vbs-fails", Kind::backup, Expect::fails, {}, {}, {"VBS_FAKE_FAULT=fail"}, Act::none, "", true},
    {"vbs-hangs", Kind::backup, Expect::fails, {}, {}, {"VBS_FAKE_FAULT=hang", "FC_VBS_TIMEOUT=2"},
     Act::none, "", true},
    {"vbs-garbage", Kind::backup, Expect::fails, {}, {}, {"VBS_FAKE_FAULT=garbage"}, Act::none, "", true},
    {"dsware-clean", Kind::backup, Expect::succeeds, {}, {}, {}, Act::none, "", true},
};

class Storage_Faults_Test : public Fault_Matrix_Test {
protected:
  static void SetUpTestSuite() { start_matrix({&storage_cells}); }
};

TEST_F(Storage_Faults_Test, every_cell_fails_or_succeeds_cleanly)
{
  run_table(storage_cells);
}

} // namespace
} // namespace faults_test
