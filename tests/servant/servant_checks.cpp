/*
 * Helpers for the servant tests: they create a running backup job's activity and a reset progress
 * record for a VM, read that progress back, load every backup set the catalog holds for a VM, and
 * read an image stored in a pool block by block. Each reports problems as test failures, or, for
 * the image, through its return value and error text.
 */
#include "servant_checks.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"
#include "platform/catalog/catalog_db.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/client_io/image_block_reader.h"
#include "platform/job/job_activity.h"
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

namespace servant_test {

// Both files are opened with creation on; an ASSERT failure returns only from this helper, so the
// calling test goes on unless it checks for a fatal failure.
void make_job_files(const std::string& def_id, const std::string& vm_uuid)
{
  Job_Activity_Map act;
  ASSERT_EQ(act.open(def_id, JOB_DEFINITION_BACKUP, true), 0);
  act->state.store(JOB_STATE_RUNNING);
  fusioncompute::VM_Progress_Info_Handle h;
  ASSERT_EQ(h.open(def_id.c_str(), vm_uuid.c_str(), true, true, 0750), 0);
  h->reset();
}

// Opens without creating; if the record does not open, a failure is recorded and a zeroed progress
// is returned.
fusioncompute::VM_Progress_Info progress(const std::string& def_id, const std::string& vm_uuid)
{
  fusioncompute::VM_Progress_Info out{};
  fusioncompute::VM_Progress_Info_Handle h;
  EXPECT_EQ(h.open(def_id.c_str(), vm_uuid.c_str(), false, true, 0750), 0);
  if (h)
    out = *h.get();
  return out;
}

// A row that does not parse or load still adds a set to the result, with a failure recorded, so
// the count of sets stays that of the rows.
std::vector<FusionCompute_Backup_Set> sets_of(const std::string& vm_uuid)
{
  std::vector<FusionCompute_Backup_Set> out;
  catalog::Catalog_DB db;
  EXPECT_TRUE(db.open(catalog::Catalog_DB::default_path(), 30)) << db.error();
  std::vector<catalog::Set_Row> rows;
  EXPECT_TRUE(db.sets_of_vm("fusioncompute", vm_uuid, "", rows)) << db.error();
  for (const catalog::Set_Row& r : rows) {
    json_spirit::Value v;
    EXPECT_TRUE(json_spirit::read(r.record, v));
    FusionCompute_Backup_Set set;
    EXPECT_TRUE(v.type() == json_spirit::obj_type && fusioncompute::load_backup_set(v.get_obj(), set))
      << r.record;
    out.push_back(std::move(set));
  }
  return out;
}

// Returns false with the client's error text when the pool or the image does not open or a block
// read fails; the image is closed only after it opened.
bool read_image_ranges(const std::string& pool_dir, const std::string& path_in_pool, std::uint64_t unit,
                       const std::function<bool(const char*, std::uint64_t, std::int64_t)>& got,
                       std::string& error)
{
  Client_IO_Ex io;
  if (!io.connect(pool_dir, Client_IO_Base::Options()) ||
      !io.open(path_in_pool, Client_IO::OPEN_READ, 0, 0)) {
    error = io.error_text();
    return false;
  }
  const bool ok = Image_Block_Reader::read_blocks_align(io, got, unit);
  if (!ok)
    error = io.error_text();
  io.close();
  return ok;
}

} // namespace servant_test
