// The catalog's record of a VM backup set, over any JSON text: a record that loads is
// generated again, and that text loads and generates to the same value.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/common/backup_set_loader.h"

FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  json_spirit::Value v;
  if (!fuzz::parse_json(fuzz::text(data, size), v) || v.type() != json_spirit::obj_type)
    return 0;
  FusionCompute_Backup_Set a;
  if (!fusioncompute::load_backup_set(v.get_obj(), a))
    return 0;
  json_spirit::Object first;
  FUZZ_CHECK(a.generate(first), "a loaded set does not generate");
  FusionCompute_Backup_Set b;
  FUZZ_CHECK(fusioncompute::load_backup_set(first, b), json_spirit::write(first));
  json_spirit::Object second;
  FUZZ_CHECK(b.generate(second), "a reloaded set does not generate");
  FUZZ_CHECK(json_spirit::Value(second) == json_spirit::Value(first),
             json_spirit::write(first) + "\n" + json_spirit::write(second));
  for (const FusionCompute_Backup_Set::Volume& vol : a.volumes)
    FUZZ_CHECK(a.get_volume(vol.uuid) != nullptr, vol.uuid);
  return 0;
}
