// Which VRM a run record is of: by the sites it names, else by the address as the account spelt
// it (resolved, so that another spelling of the same address is the same VRM; a name that does
// not resolve now leaves it in doubt), else this one's.
#include "backup/fusioncompute/agent/common/same_vrm.h"

#include <gtest/gtest.h>

namespace {

using fusioncompute::Vrm_Match;
using fusioncompute::same_vrm;

TEST(Same_Vrm, a_record_is_matched_by_its_sites_else_by_its_address)
{
  const struct {
    const char* what;
    const char* record_vrm;
    const char* record_sites;
    const char* vrm;
    const char* sites;  // "": this VRM's sites do not read
    Vrm_Match want;
    const char* why;    // in doubt: what the reason names
  } cases[] = {
      {"sites shared, another address", "vrm.example:7443", "S1,S2", "127.0.0.1:7443", "S2,S3", Vrm_Match::same, ""},
      {"no site shared, same address: another VRM there now", "127.0.0.1:7443", "S1", "127.0.0.1:7443", "S2",
       Vrm_Match::other, ""},
      {"sites recorded, this VRM's do not read", "127.0.0.1:7443", "S1", "127.0.0.1:7443", "", Vrm_Match::in_doubt,
       "the VRM of sites 'S1', and the sites of this VRM do not read"},
      {"address only, the same text", "127.0.0.1:7443", "", "127.0.0.1:7443", "", Vrm_Match::same, ""},
      {"address only, a name of the same address", "localhost:7443", "", "127.0.0.1:7443", "S1", Vrm_Match::same, ""},
      {"address only, both names resolve alike", "localhost:7443", "", "localhost:7443", "S1", Vrm_Match::same, ""},
      {"address only, IPv6 written two ways", "0:0:0:0:0:0:0:1:7443", "", "::1:7443", "S1", Vrm_Match::same, ""},
      {"address only, same host, another port", "localhost:7443", "", "127.0.0.1:7444", "S1", Vrm_Match::other, ""},
      {"address only, another address", "10.9.9.9:7443", "", "127.0.0.1:7443", "S1", Vrm_Match::other, ""},
      {"address only, the record's name does not resolve now", "no-such-host.invalid:7443", "", "127.0.0.1:7443",
       "S1", Vrm_Match::in_doubt, "the VRM no-such-host.invalid:7443, and its host no-such-host.invalid does not "
       "resolve now ("},
      {"address only, this VRM's name does not resolve now", "127.0.0.1:7443", "", "no-such-host.invalid:7443", "S1",
       Vrm_Match::in_doubt,
       "the VRM 127.0.0.1:7443, and this VRM's host no-such-host.invalid does not resolve now ("},
      {"address only, a name that does not resolve, another port", "no-such-host.invalid:7443", "", "127.0.0.1:7444",
       "S1", Vrm_Match::other, ""},
      {"address only, no port", "localhost", "", "127.0.0.1:7443", "S1", Vrm_Match::other, ""},
      {"an older record names no VRM: this one's", "", "", "127.0.0.1:7443", "S1", Vrm_Match::same, ""},
      {"an older record, this VRM's sites do not read", "", "", "127.0.0.1:7443", "", Vrm_Match::same, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(same_vrm(c.record_vrm, c.record_sites, c.vrm, c.sites, &why), c.want);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.empty(), c.want != Vrm_Match::in_doubt) << why;
    EXPECT_EQ(same_vrm(c.record_vrm, c.record_sites, c.vrm, c.sites), c.want) << "without a reason asked for";
  }
}

} // namespace
