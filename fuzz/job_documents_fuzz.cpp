// The parsers of backup and restore job options and sources, fed a document the way the host
// feeds them, then the loaders of the sources' entries. A document either fails to parse or
// becomes the value the runtime's parser reads from the same text; a source takes its id and
// name from the top-level strings only; the document generated back reads to the same value.
#include "fuzz/fuzz_support.h"

#include "backup/fusioncompute/agent/job/backup_options.h"
#include "backup/fusioncompute/agent/job/backup_source.h"
#include "backup/fusioncompute/agent/job/backup_source_entry.h"
#include "backup/fusioncompute/agent/job/restore_options.h"
#include "backup/fusioncompute/agent/job/restore_source.h"
#include "backup/fusioncompute/agent/job/restore_source_entry.h"
#include "backup/job_def/job_json_parser.h"
#include "backup/job_def/job_source_parser.h"

#include <yajl/yajl_gen.h>

#include <memory>

// FUZZ_INIT defines LLVMFuzzerInitialize, so the plug-in's log is pointed at the null stream once,
// before the first input is run.
FUZZ_INIT()

namespace {

// Deleter that lets the unique_ptr below free the yajl generator with yajl_gen_free on every
// return path out of generated().
struct Gen_Free {
  void operator()(yajl_gen g) const { yajl_gen_free(g); }
};

// Options generate through a non-const member, sources through a const one.
template <class Doc>
std::string generated(Doc& doc)
{
  std::unique_ptr<yajl_gen_t, Gen_Free> g(yajl_gen_alloc(nullptr));
  FUZZ_CHECK(g != nullptr, "no generator");
  doc.generate(g.get());
  const unsigned char* buf = nullptr;
  size_t len = 0;
  // The buffer belongs to the generator, so it is copied into the returned string before g frees
  // it at scope exit.
  yajl_gen_get_buf(g.get(), &buf, &len);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// The generated text must both parse and equal the value the runtime's parser read from the
// original input, so generation loses and adds nothing.
void same_value(const std::string& text, const json_spirit::Value& v)
{
  json_spirit::Value back;
  FUZZ_CHECK(fuzz::parse_json(text, back), text);
  FUZZ_CHECK(back == v, text);
}

template <class Doc>
void options(const std::string& in, bool expect_ok, const json_spirit::Value& expect)
{
  Job_JSON_Parser<Doc> parser;
  const bool ok = yajl_parse_document(parser, in.data(), in.size(), nullptr) == 0;
  // Acceptance must match the runtime's parser both ways: a text such as "[1," must be refused by
  // both, and a text one accepts must be accepted by the other.
  FUZZ_CHECK(ok == expect_ok, "the options parser and the runtime's parser disagree");
  if (!ok)
    return;
  auto doc = parser.result();
  FUZZ_CHECK(doc.get() != nullptr, "no document after a good parse");
  // A good parse must give a document whose value equals the text's value, before generation is
  // checked against the same value.
  FUZZ_CHECK(doc->value() == expect, "the options document differs from the text's value");
  same_value(generated(*doc), expect);
}

// When the value is not an object, or object_get_str yields no string for "id" or "name", the
// expected field stays empty. For example, for [1] the source must report an empty id and an empty
// name.
void source_names(const Job_Source& src, const json_spirit::Value& v)
{
  std::string id, name;
  if (v.type() == json_spirit::obj_type) {
    const std::string* s = json_spirit::object_get_str(v.get_obj(), "id");
    if (s != nullptr)
      id = *s;
    s = json_spirit::object_get_str(v.get_obj(), "name");
    if (s != nullptr)
      name = *s;
  }
  FUZZ_CHECK(src.id() == id, "source id '" + src.id() + "', document's '" + id + "'");
  FUZZ_CHECK(src.name() == name, "source name '" + src.name() + "', document's '" + name + "'");
}

void entries(const json_spirit::Value& v)
{
  if (v.type() != json_spirit::obj_type)
    return;
  const json_spirit::Array* list = json_spirit::object_get_array(v.get_obj(), "entries");
  if (list == nullptr)
    return;
  for (const json_spirit::Value& e : *list) {
    if (e.type() != json_spirit::obj_type)
      continue;
    fusioncompute::Backup_Source_Entry b;
    // The backup loader's result is ignored: it only has to run over the entry. A restore entry
    // that fails to load is skipped, so only loaded restore options are checked.
    b << e.get_obj();
    fusioncompute::Restore_Source_Entry r;
    if (!(r << e.get_obj()))
      continue;
    // Each listed volume and network adapter must be found again by its own key, uuid or
    // original_name. Only the key is compared, so with duplicate keys a lookup that returns an
    // earlier item still passes.
    for (const auto& vol : r.options.volumes) {
      const auto* found = r.options.get_volume(vol.uuid);
      FUZZ_CHECK(found != nullptr && found->uuid == vol.uuid, vol.uuid);
    }
    for (const auto& nic : r.options.network_adapters) {
      const auto* found = r.options.get_network_adapter(nic.original_name);
      FUZZ_CHECK(found != nullptr && found->original_name == nic.original_name, nic.name);
    }
  }
}

template <class Doc>
void source(const std::string& in, bool expect_ok, const json_spirit::Value& expect)
{
  Job_Source_Parser<Doc> parser;
  const bool ok = yajl_parse_document(parser, in.data(), in.size(), nullptr) == 0;
  FUZZ_CHECK(ok == expect_ok, "the source parser and the runtime's parser disagree");
  if (!ok)
    return;
  auto doc = parser.result();
  FUZZ_CHECK(doc.get() != nullptr, "no document after a good parse");
  FUZZ_CHECK(doc->value() == expect, "the source document differs from the text's value");
  source_names(*doc, expect);
  same_value(generated(*doc), expect);
}

} // namespace

// Every input goes through all four document parsers with the same expectation from the runtime's
// parser; entries are loaded only when that parser accepted the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string in = fuzz::text(data, size);
  json_spirit::Value expect;
  const bool ok = fuzz::parse_json(in, expect);
  options<fusioncompute::Backup_Options>(in, ok, expect);
  options<fusioncompute::Restore_Options>(in, ok, expect);
  source<fusioncompute::Backup_Source>(in, ok, expect);
  source<fusioncompute::Restore_Source>(in, ok, expect);
  if (ok)
    entries(expect);
  return 0;
}
