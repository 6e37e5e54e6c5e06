// The per-VM parameter sets a servant receives (backup and restore), over any JSON text: a set
// that loads dumps, reloads and dumps again to the same value, secure strings included, and a
// dump for the log never shows the access key or the VRM password.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"

FUZZ_INIT()

namespace {

template <class Param>
void round_trip(const json_spirit::Object& obj)
{
  Param a;
  if (!(a << obj))
    return;
  json_spirit::Object first;
  a >> first;
  Param b;
  FUZZ_CHECK(b << first, json_spirit::write(first));
  json_spirit::Object second;
  b >> second;
  FUZZ_CHECK(json_spirit::Value(second) == json_spirit::Value(first),
             json_spirit::write(first) + "\n" + json_spirit::write(second));

  const std::string masked = json_spirit::JSON_Dump(first).str();
  if (a.access_key_.size() >= 8)
    FUZZ_CHECK(masked.find(json_spirit::write(json_spirit::Value(a.access_key_))) ==
                   std::string::npos,
               "the access key shows in a log dump");
  if (a.vrm_info_.password.size() >= 8)
    FUZZ_CHECK(masked.find(json_spirit::write(json_spirit::Value(a.vrm_info_.password))) ==
                   std::string::npos,
               "the VRM password shows in a log dump");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  json_spirit::Value v;
  if (!fuzz::parse_json(fuzz::text(data, size), v) || v.type() != json_spirit::obj_type)
    return 0;
  round_trip<fusioncompute::VM_Backup_Param>(v.get_obj());
  round_trip<fusioncompute::VM_Restore_Param>(v.get_obj());
  return 0;
}
