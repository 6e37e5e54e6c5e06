#include "backup/fusioncompute/agent/common/committed_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fc = fusioncompute;

namespace {

FusionCompute_Backup_Set set_of(const std::string& uuid, const std::string& uri,
                                const std::vector<std::string>& paths)
{
  FusionCompute_Backup_Set s;
  s.uuid = uuid;
  s.uri = uri;
  for (const std::string& p : paths) {
    Backup_Piece piece;
    piece.path = p;
    s.pieces.push_back(piece);
  }
  return s;
}

// A backup writes "<def>/<run>/<vm>/<volume>/<n>.zst" below the host folder; its set lists
// "<run>/<vm>/<volume>/<n>.zst" under the uri "<host>/<def>". Sets made before lie without the
// VM's folder ("<run>/<volume>/<n>.zst"), and are answered alike.
TEST(Committed_Pieces, a_place_is_named_by_the_set_that_lists_it_under_its_definition)
{
  const std::vector<FusionCompute_Backup_Set> sets = {
      set_of("s1", "host-1/def-a", {"run-1/vol-1/0.zst", "run-1/vol-1/1.zst"}),
      set_of("s2", "host-1/def-a", {"run-2/vol-1/0.zst"}),
      set_of("s3", "host-1/def-b", {"run-3/vol-1/0.zst"}),
      set_of("s4", "host-1/def-a", {"run-4/vm-1/vol-1/0.zst"}),
      set_of("s5", "host-1/def-a", {"run-4/vm-2/vol-1/0.zst"}),  // the same volume, another VM
  };
  struct Row {
    const char* location;
    const char* named_by;  // "" for none
  } rows[] = {
      {"def-a/run-1/vol-1/1.zst", "s1"},
      {"/def-a/run-2/vol-1/0.zst", "s2"},  // a leading '/' names the same place
      {"def-b/run-3/vol-1/0.zst", "s3"},
      {"def-a/run-3/vol-1/0.zst", ""},     // another definition's run id
      {"run-1/vol-1/0.zst", ""},           // the set's own path is not a place below the host
      {"def-a/run-1/vol-1/2.zst", ""},
      {"def-a/run-4/vm-1/vol-1/0.zst", "s4"},
      {"def-a/run-4/vm-2/vol-1/0.zst", "s5"},
      {"def-a/run-4/vol-1/0.zst", ""},
  };
  for (const Row& r : rows) {
    const FusionCompute_Backup_Set* s = fc::set_naming_piece(sets, r.location);
    EXPECT_EQ(s != nullptr ? s->uuid : std::string(), r.named_by) << r.location;
  }
}

TEST(Committed_Pieces, a_run_folder_that_holds_a_sets_piece_is_found)
{
  const std::vector<FusionCompute_Backup_Set> sets = {
      set_of("s1", "host-1/def-a", {"run-1/vol-1/0.zst"}),
      set_of("s2", "host-1/def-a", {"run-10/vol-2/0.zst"}),
  };
  std::string found;
  const FusionCompute_Backup_Set* s = fc::set_with_pieces_in(sets, "def-a/run-1", found);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->uuid, "s1");
  EXPECT_EQ(found, "def-a/run-1/vol-1");
  s = fc::set_with_pieces_in(sets, "def-a/run-10/", found);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->uuid, "s2");
  // A folder whose name only starts like another's holds none of its pieces.
  EXPECT_EQ(fc::set_with_pieces_in(sets, "def-a/run", found), nullptr);
  EXPECT_EQ(fc::set_with_pieces_in(sets, "def-b/run-1", found), nullptr);
  EXPECT_EQ(fc::set_with_pieces_in(sets, "", found), nullptr);
  // A run folder holds the VMs' folders: a piece of either layout below it is found.
  const std::vector<FusionCompute_Backup_Set> per_vm = {
      set_of("s3", "host-1/def-a", {"run-3/vm-1/vol-1/0.zst"}),
  };
  s = fc::set_with_pieces_in(per_vm, "def-a/run-3", found);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(found, "def-a/run-3/vm-1/vol-1");
}

} // namespace
