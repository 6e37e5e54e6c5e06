// The runtime's JSON parser over any text: it accepts or refuses without crashing, its
// one-call and event forms agree, and what it accepts is written back as text that reads to an
// equal value and writes to the same text again.
#include "fuzz/fuzz_support.h"

#include "platform/json/yajl_handler.h"

FUZZ_INIT()

namespace {

// Feeds the streaming events to a JSON_Parser, the way the job document parsers do.
class Event_Feed : public YAJL_Handler {
public:
  int handle_null_i() override { return p.null(); }
  int handle_boolean_i(bool v) override { return p.boolean(v); }
  int handle_number_i(const char* t, size_t n) override { return p.number(t, n); }
  int handle_string_i(const char* t, size_t n) override { return p.string(t, n); }
  int handle_start_map_i() override { return p.start_map(); }
  int handle_map_key_i(const char* t, size_t n) override { return p.map_key(t, n); }
  int handle_end_map_i() override { return p.end_map(); }
  int handle_start_array_i() override { return p.start_array(); }
  int handle_end_array_i() override { return p.end_array(); }

  json_spirit::JSON_Parser p;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const std::string in = fuzz::text(data, size);
  json_spirit::JSON_Parser parser;
  const bool ok = parser.parse(in);
  FUZZ_CHECK(ok || !parser.error().empty(), "a refusal without a reason");

  json_spirit::Value read_value;
  std::string read_error;
  FUZZ_CHECK(json_spirit::read(in, read_value, &read_error) == ok, read_error);

  Event_Feed feed;
  std::string feed_error;
  const bool fed = yajl_parse_document(feed, in.data(), in.size(), &feed_error) == 0;
  FUZZ_CHECK(fed == ok, feed_error + " / " + parser.error());
  if (!ok)
    return 0;

  const json_spirit::Value& v = parser.result();
  FUZZ_CHECK(read_value == v, "read() and parse() disagree");
  FUZZ_CHECK(feed.p.result() == v, "the event form disagrees");

  const std::string once = json_spirit::write(v);
  json_spirit::JSON_Parser again;
  FUZZ_CHECK(again.parse(once), again.error() + "\n" + once);
  FUZZ_CHECK(again.result() == v, "written text reads back different:\n" + once);
  FUZZ_CHECK(json_spirit::write(again.result()) == once, once);
  // Parsed texts hold no secure strings, so the log form is the same text.
  FUZZ_CHECK(json_spirit::JSON_Dump(v).str() == once, once);
  return 0;
}
