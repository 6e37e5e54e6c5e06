/*
 * Checks the pure helpers shared by the model: converting between "urn:sites:..." URNs and
 * "/service/sites/..." URIs, reading the site word out of either, mapping VRM status words, and
 * converting sizes and storage kind names. The conversions succeed only for text anchored at its
 * prefix whose segments are non-empty and hold none of the refused characters shown below, such as
 * '/', ':', '?', '%', blanks or "..". A refused conversion writes an empty output, so a caller
 * never builds a path from partly converted text.
 */
#include "backup/fusioncompute/agent/common/fusioncompute_def.h"
#include "backup/fusioncompute/agent/common/status.h"
#include "backup/fusioncompute/agent/common/urn_uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace fc = fusioncompute;

namespace {

struct Conversion {
  const char* from;
  bool ok;
  const char* to;  // expected output; empty when refused
};

TEST(Urn_Uri, urn_to_uri_accepts_only_site_urns_of_plain_segments)
{
  const Conversion cases[] = {
      {"urn:sites:4F1E2D3C:vms:i-00000012", true, "/service/sites/4F1E2D3C/vms/i-00000012"},
      {"urn:sites:1:datastores:7", true, "/service/sites/1/datastores/7"},
      {"urn:sites:4F1E2D3C", true, "/service/sites/4F1E2D3C"},
      {"urn:sites:S_1:dvswitchs:1:portgroups:2", true, "/service/sites/S_1/dvswitchs/1/portgroups/2"},
      {"urn:sites:a.b-c:volumes:v.1", true, "/service/sites/a.b-c/volumes/v.1"},
      {"", false, ""},
      {"sites:1:vms:2", false, ""},          // no "urn:"
      {"xurn:sites:1", false, ""},           // "urn:" not at the start
      {"urn:site:1", false, ""},             // not a site URN
      {"urn:sites:", false, ""},             // nothing after the prefix
      {"urn:sites:1:", false, ""},           // empty last segment
      {"urn:sites:1::vms", false, ""},       // empty segment
      {"urn:sites:1:..:admin", false, ""},   // ".." segment
      {"urn:sites:1:vms:a..b", false, ""},   // ".." inside a segment
      {"urn:sites:1:vms/2", false, ""},      // '/' would become a path separator
      {"urn:sites:1:vms:i 2", false, ""},    // blank
      {"urn:sites:1:vms:i?x=1", false, ""},  // query text
      {"urn:sites:1:vms:%2e", false, ""},    // escaped text
      {"URN:sites:1", false, ""},            // case counts
  };
  for (const Conversion& c : cases) {
    // The stale value shows the output is overwritten in every case: with the result on success,
    // with empty text on refusal.
    std::string uri = "stale";
    EXPECT_EQ(c.ok, fc::urn_to_uri(c.from, uri)) << c.from;
    EXPECT_EQ(c.to, uri) << c.from;
  }
}

TEST(Urn_Uri, uri_to_urn_accepts_only_site_paths_of_plain_segments)
{
  const Conversion cases[] = {
      {"/service/sites/4F1E2D3C/vms/i-00000012", true, "urn:sites:4F1E2D3C:vms:i-00000012"},
      {"/service/sites/4F1E2D3C/hosts/1", true, "urn:sites:4F1E2D3C:hosts:1"},
      {"/service/sites/4F1E2D3C", true, "urn:sites:4F1E2D3C"},
      {"", false, ""},
      {"/sites/1/vms/2", false, ""},                    // no "/service/"
      {"some/prefix/service/sites/77/vms", false, ""},  // not at the start
      {"/service/sites/", false, ""},
      {"/service/sites/1/", false, ""},                 // trailing '/'
      {"/service/sites/1//vms", false, ""},
      {"/service/sites/1/../../admin", false, ""},
      {"/service/sites/1/vms:2", false, ""},            // ':' would become a separator
      {"/service/sites/1/vms/2?limit=5", false, ""},
      {"/service/version", false, ""},
      {"/service/sites/1/vms/2\n", false, ""},
  };
  for (const Conversion& c : cases) {
    std::string urn = "stale";
    EXPECT_EQ(c.ok, fc::uri_to_urn(c.from, urn)) << c.from;
    EXPECT_EQ(c.to, urn) << c.from;
  }
}

// A nested snapshot URN survives both conversions unchanged, so no segment is lost or reordered.
TEST(Urn_Uri, conversions_round_trip)
{
  const char* const urns[] = {"urn:sites:4F1E2D3C:vms:i-00000012",
                              "urn:sites:4F1E2D3C:vms:i-00000012:snapshots:88",
                              "urn:sites:4F1E2D3C:volumes:1002"};
  for (const char* urn : urns) {
    std::string uri, back;
    ASSERT_TRUE(fc::urn_to_uri(urn, uri));
    ASSERT_TRUE(fc::uri_to_urn(uri, back));
    EXPECT_EQ(urn, back);
  }
}

TEST(Urn_Uri, site_is_the_word_after_the_sites_prefix)
{
  struct Site {
    bool from_uri;
    const char* text;
    bool found;
    const char* site;
  };
  // The site lookups search anywhere in the text, unlike the anchored conversions; in a URI the
  // word stops at '-', while a URN site keeps '_'; a miss leaves the output untouched.
  const Site cases[] = {
      {true, "/service/sites/4F1E2D3C/hosts/1", true, "4F1E2D3C"},
      {true, "/service/sites/ab-cd/vms", true, "ab"},  // '-' ends the word
      {true, "some/prefix/service/sites/77/vms", true, "77"},
      {true, "/service/sites/", false, "kept"},
      {true, "", false, "kept"},
      {false, "urn:sites:4F1E2D3C:vms:i-1", true, "4F1E2D3C"},
      {false, "urn:sites:S_1", true, "S_1"},
      {false, "urn:sites:", false, "kept"},
      {false, "", false, "kept"},
  };
  for (const Site& c : cases) {
    std::string site = "kept";
    const bool found =
        c.from_uri ? fc::get_site_from_uri(c.text, site) : fc::get_site_from_urn(c.text, site);
    EXPECT_EQ(c.found, found) << c.text;
    EXPECT_EQ(c.site, site) << c.text;
  }
}

TEST(Status, vrm_words_map_to_reported_words)
{
  // Matching is exact and case-sensitive, and "poweroff" folds into "stopped"; any word not
  // listed, even with a trailing blank, becomes "other".
  const std::pair<const char*, const char*> cases[] = {
      {"normal", "normal"},   {"fault", "abnormal"},    {"running", "running"},
      {"stopped", "stopped"}, {"poweroff", "stopped"},  {"pause", "suspended"},
      {"Running", "other"},   {"", "other"},            {"runnin", "other"},
      {"running ", "other"},  {"unknown", "other"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(c.second, fc::unify_status(c.first)) << c.first;
}

TEST(Definitions, gigabytes_to_bytes_is_64_bit)
{
  EXPECT_EQ(0u, fc::gb_2_bytes(0));
  EXPECT_EQ(1073741824u, fc::gb_2_bytes(1));
  // 4096 << 30 = 4398046511104, which needs more than 32 bits.
  EXPECT_EQ(4398046511104u, fc::gb_2_bytes(4096));  // beyond 32 bits
}

TEST(Definitions, storage_kind_names)
{
  EXPECT_EQ(fc::DSWARE, fc::str_to_disk_backup_type("DSWARE"));
  EXPECT_EQ(fc::FUSIONONE, fc::str_to_disk_backup_type("FusionOneStorage"));
  EXPECT_EQ(fc::NFS, fc::str_to_disk_backup_type("normal"));
  EXPECT_EQ(fc::UNKNOWN, fc::str_to_disk_backup_type("dsware"));
  EXPECT_EQ(fc::UNKNOWN, fc::str_to_disk_backup_type("DSWARE "));
  EXPECT_EQ(fc::UNKNOWN, fc::str_to_disk_backup_type(""));
  // A null name is accepted and read as UNKNOWN.
  EXPECT_EQ(fc::UNKNOWN, fc::str_to_disk_backup_type(nullptr));

  EXPECT_STREQ("DSWARE", fc::disk_backup_type_to_str(fc::DSWARE));
  EXPECT_STREQ("FusionOneStorage", fc::disk_backup_type_to_str(fc::FUSIONONE));
  EXPECT_STREQ("normal", fc::disk_backup_type_to_str(fc::NFS));
  // Never a null pointer, which a %s would be handed.
  EXPECT_STREQ("unknown", fc::disk_backup_type_to_str(fc::UNKNOWN));
  // An enum value outside the named ones still yields "unknown".
  EXPECT_STREQ("unknown", fc::disk_backup_type_to_str(static_cast<fc::Disk_Backup_Type>(7)));
}

} // namespace
