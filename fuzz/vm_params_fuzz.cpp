// The per-VM parameter sets a servant receives (backup and restore), over any JSON text: a set
// that loads dumps, reloads and dumps again to the same value, secure strings included, and a
// dump for the log never shows the access key or the VRM password.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/common/vm_backup_param.h"
#include "backup/fusioncompute/agent/common/vm_restore_param.h"

FUZZ_INIT()

namespace {

std::size_t occurrences(const std::string& text, const std::string& part)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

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

  // The secrets' texts may show only where other keys hold the same text.
  json_spirit::Object open_keys = first;
  open_keys.erase("access_key");
  if (json_spirit::Object* info = json_spirit::object_get_object(open_keys, "vrm_info"))
    info->erase("password");
  const std::string masked = json_spirit::JSON_Dump(first).str();
  const std::string open_text = json_spirit::JSON_Dump(open_keys).str();
  for (const std::string* secret : {&a.access_key_, &a.vrm_info_.password}) {
    if (secret->size() < 4)
      continue;
    const std::string quoted = json_spirit::write(json_spirit::Value(*secret));
    FUZZ_CHECK(occurrences(masked, quoted) == occurrences(open_text, quoted),
               "a secret shows in a log dump: " + masked);
  }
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
