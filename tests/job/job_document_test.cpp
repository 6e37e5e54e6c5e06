// Job options and sources parsed through the plug-in's parser creator factories: what the
// objects keep, the source's id and name, bad documents, and the creators' life cycle.
#include "backup/fusioncompute/agent/job/backup_options.h"
#include "backup/fusioncompute/agent/job/backup_source.h"
#include "backup/fusioncompute/agent/job/restore_options.h"
#include "backup/fusioncompute/agent/job/restore_source.h"
#include "backup/job_def/job_json_parser.h"
#include "platform/job/job_document_parse.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "platform/json/yajl_gen_value.h"
#include "tests/job/parser_factories.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Creator = Object_Creator_T<YAJL_Handler>;
using Factory = Creator* (*)(Object_Creator_Exterminator*);

// A creator made by its factory, given back through the destroyer the factory handed out.
struct Made_Creator {
  // Declared before creator, so its default null is set before the constructor's factory call
  // writes the destroyer through &gobble. In the other order, that null would overwrite the value
  // the factory wrote.
  Object_Creator_Exterminator gobble = nullptr;
  Creator* creator = nullptr;

  // The creator is initialised at once with no arguments, so every parse in these tests runs on an
  // initialised creator. It is given back once, in the destructor, which is why copying is
  // deleted.
  explicit Made_Creator(Factory make) : creator(make(&gobble)) { creator->init(0, nullptr); }
  // Hands the creator back through the destroyer its own factory wrote, so each creator is torn
  // down by its matching gobbler.
  ~Made_Creator() { gobble(creator); }
  Made_Creator(const Made_Creator&) = delete;
  Made_Creator& operator=(const Made_Creator&) = delete;
};

// Parses an expected document for comparison. An unreadable text fails the calling test, naming
// the text, and whatever was read is returned.
json_spirit::Value json(const std::string& text)
{
  json_spirit::Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

// Runs one document through a creator that lives only for this call, copies the parser's message
// out when a pointer is given, and downcasts the result. A failed parse and an object of another
// class both come back null. The returned object outlives the creator, as
// TheObjectOutlivesItsParser checks.
template <class T>
std::shared_ptr<T> parse_source(Factory make, const std::string& text, std::string* error = nullptr)
{
  Made_Creator c(make);
  std::string why;
  Job_Source_var made = parse_job_source(*c.creator, text, why);
  if (error != nullptr)
    *error = why;
  return std::dynamic_pointer_cast<T>(made);
}

// Works like parse_source, for options: a refused document or an options object of another class
// gives null.
template <class T>
std::shared_ptr<T> parse_options(Factory make, const std::string& text,
                                 std::string* error = nullptr)
{
  Made_Creator c(make);
  std::string why;
  Job_Options_var made = parse_job_options(*c.creator, text, why);
  if (error != nullptr)
    *error = why;
  return std::dynamic_pointer_cast<T>(made);
}

// Each source factory must keep the whole document and take id and name only from top-level string
// members. A non-string or deeper member counts as absent and gives an empty string.
TEST(Job_Documents, SourcesKeepTheDocumentAndTheirTopLevelIdAndName)
{
  struct Case {
    const char* name;
    const char* text;
    const char* id;
    const char* source_name;
  };
  // For example, {"name":5,"id":"a"} gives id "a" and name "" because 5 is not a string. An array
  // document gives both empty without failing the parse.
  const Case cases[] = {
      {"top-level id, names only deeper",
       R"({"id":"src-1","entries":[{"type":"VirtualMachine","name":"vm1","url":"u"}]})", "src-1",
       ""},
      {"numeric name", R"({"name":5,"id":"a"})", "a", ""},
      {"name and id", R"({"name":"nightly","id":"b","x":{"id":"deep","name":"deep"}})", "b",
       "nightly"},
      {"id under another key only", R"({"entries":[],"other":{"id":"deep"}})", "", ""},
      {"array document", R"(["id","name"])", "", ""},
      // A repeated key keeps its last value in the document, and so in the source.
      {"repeated id, last not a string", R"({"id":"a","name":"n","id":5})", "", "n"},
      {"repeated name", R"({"name":"first","id":"c","name":"last"})", "c", "last"},
  };
  const Factory factories[] = {_make_FusionCompute_Backup_Source_Parser_Creator,
                               _make_FusionCompute_Restore_Source_Parser_Creator};
  for (const Case& c : cases) {
    for (const Factory make : factories) {
      SCOPED_TRACE(c.name);
      Made_Creator creator(make);
      std::string error;
      Job_Source_var src = parse_job_source(*creator.creator, c.text, error);
      // Every case here is well-formed JSON, so a null source is a failure, shown with the
      // parser's message.
      ASSERT_TRUE(src) << error;
      EXPECT_EQ(src->id(), c.id);
      EXPECT_EQ(src->name(), c.source_name);
      const json_spirit::Value* value = nullptr;
      // The value is read through whichever concrete class the factory made. If it is neither
      // class, value stays null and the next assertion stops this case.
      if (auto b = std::dynamic_pointer_cast<fusioncompute::Backup_Source>(src))
        value = &b->value();
      else if (auto r = std::dynamic_pointer_cast<fusioncompute::Restore_Source>(src))
        value = &r->value();
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, json(c.text));
    }
  }
}

TEST(Job_Documents, OptionsKeepEveryKeyAndGenerateItBack)
{
  // Covers each JSON kind: the largest unsigned 64-bit value, a negative, a fraction, false, null,
  // a mixed array and nesting. All of them must come back from generate unchanged.
  const std::string text =
      R"({"channels":4,"compression":"zstd","exclusion":["tmp-*",7],"big":18446744073709551615,)"
      R"("neg":-3,"ratio":0.25,"flag":false,"none":null,"nested":{"a":[{"b":"c"}]}})";
  for (const Factory make : {_make_FusionCompute_Backup_Options_Parser_Creator,
                             _make_FusionCompute_Restore_Options_Parser_Creator}) {
    Made_Creator c(make);
    std::string error;
    Job_Options_var opts = parse_job_options(*c.creator, text, error);
    ASSERT_TRUE(opts) << error;
    // generate returns 0 on success. Any other result becomes a yajl error status, so
    // yajl_gen_to_string sees the failure.
    const std::string generated =
        yajl_gen_to_string([&](yajl_gen g) { return opts->generate(g) == 0 ? yajl_gen_status_ok : yajl_gen_invalid_string; });
    // Both sides are parsed before comparing, so the generator's spacing does not matter.
    EXPECT_EQ(json(generated), json(text)) << generated;
  }
  // The concrete Backup_Options also exposes the parsed document through value().
  auto backup = parse_options<fusioncompute::Backup_Options>(
      _make_FusionCompute_Backup_Options_Parser_Creator, text);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->value(), json(text));
}

TEST(Job_Documents, BrokenDocumentsFailWithAMessage)
{
  // Each text is malformed in its own way, from empty input and unclosed or trailing content to a
  // bad byte in a string and a misspelled literal. Each must be refused by both a source parser
  // and an options parser.
  const char* const broken[] = {
      "",
      "{",
      R"({"id":"a",})",
      R"({"id":"a"} trailing)",
      R"({"entries":[1,2,}])",
      "{\"id\":\"\xff\"}",
      R"({"a":tru})",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parse_source<Job_Source>(_make_FusionCompute_Backup_Source_Parser_Creator, text,
                                          &error));
    // A refusal without a message fails: error must be filled.
    EXPECT_FALSE(error.empty());
    // Cleared so the options check cannot pass on the message left by the source parse.
    error.clear();
    EXPECT_FALSE(parse_options<Job_Options>(_make_FusionCompute_Restore_Options_Parser_Creator,
                                            text, &error));
    EXPECT_FALSE(error.empty());
  }
  // 600 nested arrays. Only the refusal is checked here, not a message.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  std::string error;
  EXPECT_FALSE(parse_options<Job_Options>(_make_FusionCompute_Backup_Options_Parser_Creator, deep,
                                          &error));
}

TEST(Job_Documents, AParserOfOneKindMakesNothingOfTheOther)
{
  Made_Creator c(_make_FusionCompute_Backup_Options_Parser_Creator);
  std::string error;
  // An options creator asked for a source gives null with exactly this message, and no object of
  // the wrong kind.
  EXPECT_FALSE(parse_job_source(*c.creator, "{}", error));
  EXPECT_EQ(error, "the parser made no object of this kind");
}

TEST(Job_Documents, TheObjectOutlivesItsParser)
{
  Made_Creator c(_make_FusionCompute_Backup_Source_Parser_Creator);
  // The handler is driven by hand here: it is created, fed the text, read, then destroyed through
  // the same creator.
  YAJL_Handler* const handler = c.creator->create();
  ASSERT_NE(handler, nullptr);
  const std::string text = R"({"id":"keep","entries":[]})";
  // 0 means the whole document was parsed.
  ASSERT_EQ(yajl_parse_document(*handler, text.data(), text.size(), nullptr), 0);
  auto* const parser = dynamic_cast<YAJL_Parser<fusioncompute::Backup_Source>*>(handler);
  ASSERT_NE(parser, nullptr);
  // The typed result and the Job_Source view are both taken before destroy. As shared owners they
  // keep the object alive after the handler is gone, and the checks below show they point at one
  // object.
  YAJL_Parser<fusioncompute::Backup_Source>::pointer result = parser->result();
  Job_Source_var shared = parser->job_source();
  c.creator->destroy(handler);
  ASSERT_TRUE(result.get() != nullptr);
  EXPECT_EQ(result->id(), "keep");
  EXPECT_EQ(result.get(), shared.get()) << "both views hold the same object";
  // Destroying a null handler must be accepted.
  c.creator->destroy(nullptr);
}

TEST(Job_Documents, FactoriesHandOutTheirDestroyers)
{
  struct Pair {
    Factory make;
    Object_Creator_Exterminator gobble;
  };
  const Pair pairs[] = {
      {_make_FusionCompute_Backup_Options_Parser_Creator,
       _gobble_FusionCompute_Backup_Options_Parser_Creator},
      {_make_FusionCompute_Backup_Source_Parser_Creator,
       _gobble_FusionCompute_Backup_Source_Parser_Creator},
      {_make_FusionCompute_Restore_Options_Parser_Creator,
       _gobble_FusionCompute_Restore_Options_Parser_Creator},
      {_make_FusionCompute_Restore_Source_Parser_Creator,
       _gobble_FusionCompute_Restore_Source_Parser_Creator},
  };
  for (const Pair& p : pairs) {
    Object_Creator_Exterminator gobble = nullptr;
    // Each factory writes its matching destroyer into the pointer it is given.
    Creator* const with = p.make(&gobble);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(gobble, p.gobble);
    // A null gobbler still gives a working creator.
    Creator* const without = p.make(nullptr);
    ASSERT_NE(without, nullptr);
    YAJL_Handler* const h = without->create();
    EXPECT_NE(h, nullptr);
    without->destroy(h);
    // Destroying runs fini first; a fini already run (as the Service Configurator does) is
    // harmless.
    with->init(0, nullptr);
    // This creator is initialised and finished by hand before it is given back.
    with->fini();
    p.gobble(with);
    // The creator made with a null pointer is still given back through the same gobbler, and a
    // null creator must be accepted.
    p.gobble(without);
    p.gobble(nullptr);
  }
}

} // namespace
