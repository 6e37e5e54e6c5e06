/*
 * Builds a Job_Definition from JSON text or from a file. load_job_definition_file reads the bytes,
 * drops a leading byte-order mark and hands the text to load_job_definition. That function parses
 * the text, requires a top-level object and fills the plain members through load_fields and its
 * Reader. The "source" and "options" members are then written back to JSON text and given to
 * parsers that the caller's lookup finds for the definition's application and type. Every failure
 * returns -1 with a readable reason in `error`, and `out` is set only when the whole definition
 * has loaded.
 */
#include "platform/job/job_definition.h"

#include "platform/job/job_document_parse.h"
#include "platform/json/json_dump.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/path_conf.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using json_spirit::Object;
using json_spirit::Value;

// Reads one member; a present member of another kind is an error, an absent one keeps `out`.
class Reader {
public:
  // Holds references only, so `obj` and `error` must outlive the reader; each failure overwrites
  // `error`.
  Reader(const Object& obj, std::string& error) : obj_(obj), error_(error) {}

  // An absent member fails only when `required`; a present member must be a JSON string, and only
  // then is `out` overwritten.
  bool str(const char* key, std::string& out, bool required = false)
  {
    const Value* const v = json_spirit::object_get_value(obj_, key);
    // When not required, this returns true with `out` unchanged; when required, fail_ sets the
    // message and gives false.
    if (v == nullptr)
      return !required || fail_(key, "is missing");
    if (v->type() != json_spirit::str_type)
      return fail_(key, "is not a string");
    out = v->get_str();
    return true;
  }

  // An absent member keeps `out` as it was; only a JSON boolean is accepted, not 0, 1 or the
  // string "true".
  bool flag(const char* key, bool& out)
  {
    const Value* const v = json_spirit::object_get_value(obj_, key);
    if (v == nullptr)
      return true;
    if (v->type() != json_spirit::bool_type)
      return fail_(key, "is not a boolean");
    out = v->get_bool();
    return true;
  }

  // object_get decides whether the value fits `unsigned`; when it does not, including for a member
  // of another kind, the member fails with this message.
  bool count(const char* key, unsigned& out)
  {
    const Value* const v = json_spirit::object_get_value(obj_, key);
    if (v == nullptr)
      return true;
    if (!json_spirit::object_get(obj_, key, out))
      return fail_(key, "is not an unsigned 32-bit integer");
    return true;
  }

  // An integer, or one of `names` standing for its index.
  bool enumerated(const char* key, const char* const* names, int n_names, int& out,
                  bool required)
  {
    const Value* const v = json_spirit::object_get_value(obj_, key);
    if (v == nullptr)
      return !required || fail_(key, "is missing");
    // A string must equal one of `names` exactly, and its position is the value: "restore" in
    // type_names gives 2. Null entries in `names` are skipped.
    if (v->type() == json_spirit::str_type) {
      for (int i = 0; i < n_names; ++i) {
        if (names[i] != nullptr && v->get_str() == names[i]) {
          out = i;
          return true;
        }
      }
      return fail_(key, "names no known value");
    }
    // Any other value must read as a nonnegative int and is taken as the number itself.
    int i = 0;
    if (!json_spirit::object_get(obj_, key, i) || i < 0)
      return fail_(key, "is neither a name nor a number");
    out = i;
    return true;
  }

private:
  // The message is the quoted key and then the complaint, e.g. "type" is missing; it always
  // returns false so that callers can return its result directly.
  bool fail_(const char* key, const char* what)
  {
    error_ = std::string("\"") + key + "\" " + what;
    return false;
  }

  const Object& obj_;
  std::string& error_;
};

// The positions here match the numbers of Job_Definition_Type and Job_Definition_Subtype, so a
// name's index is cast straight to the enum; the counts 5 and 4 passed below must equal these
// lengths.
const char* const type_names[] = {"none", "backup", "restore", "standby", "storage"};
const char* const subtype_names[] = {"none", "full", "incremental", "cumulative"};

// Fills `def` from the top-level object; on false, `error` holds the reason and `def` may already
// be partly set.
bool load_fields(const Object& obj, Job_Definition& def, std::string& error)
{
  Reader r(obj, error);
  std::string s;
  // The id is required and must pass is_safe_path_name; it also becomes the name unless "name" is
  // given.
  if (!r.str("id", s, true))
    return false;
  if (!is_safe_path_name(s)) {
    error = "\"id\" may not name a file: '" + s + "'";
    return false;
  }
  def.id(s);
  def.name(s);
  // These start at the "none" values, so an absent optional subtype stays none, while a missing
  // type fails.
  int type = JOB_DEFINITION_NONE;
  int subtype = JOB_DEFINITION_SUBTYPE_NONE;
  if (!r.enumerated("type", type_names, 5, type, true) ||
      !r.enumerated("subtype", subtype_names, 4, subtype, false))
    return false;
  def.type(static_cast<Job_Definition_Type>(type));
  def.subtype(static_cast<Job_Definition_Subtype>(subtype));

  // Each local starts at what `def` already holds or at an empty value, so an absent member keeps
  // the definition's default: the preset application, or a max_seconds_retry of 600 on a new
  // definition. All of them are read before any is stored, so one bad member stores none of this
  // group.
  std::string uid, name, app = def.application(), host_id, agent;
  std::string pre_cond, pre, post;
  bool ignore_pre = false, ignore_post = false, post_always = false;
  unsigned retry = def.max_seconds_retry(), resumption = 0;
  name = def.name();
  if (!r.str("uid", uid) || !r.str("name", name) || !r.str("application", app) ||
      !r.str("host_id", host_id) || !r.str("agent", agent) || !r.str("precondition", pre_cond) ||
      !r.str("pre_action", pre) || !r.str("post_action", post) ||
      !r.flag("ignore_pre_action_failure", ignore_pre) ||
      !r.flag("ignore_post_action_failure", ignore_post) ||
      !r.flag("run_post_action_always", post_always) || !r.count("max_seconds_retry", retry) ||
      !r.count("resumption_buffer_size", resumption))
    return false;
  def.uid(uid);
  def.name(name);
  def.application(app);
  def.host_id(host_id);
  def.agent(agent);
  def.precondition(pre_cond);
  def.pre_action(pre);
  def.post_action(post);
  def.ignore_pre_action_failure(ignore_pre);
  def.ignore_post_action_failure(ignore_post);
  def.run_post_action_always(post_always);
  def.max_seconds_retry(retry);
  def.resumption_buffer_size(resumption);

  // An absent target leaves the definition's empty target; a present one must be an object whose
  // three members are optional strings.
  if (const Value* const t = json_spirit::object_get_value(obj, "target")) {
    if (t->type() != json_spirit::obj_type) {
      error = "\"target\" is not an object";
      return false;
    }
    Reader tr(t->get_obj(), error);
    std::string id, device, tname;
    if (!tr.str("id", id) || !tr.str("device_id", device) || !tr.str("name", tname))
      return false;
    def.target().id(id);
    def.target().device_id(device);
    def.target().name(tname);
  }
  // Rate_Limits::load checks the limit lists; its failure and a non-object give the same message.
  if (const Value* const rl = json_spirit::object_get_value(obj, "rate_limits")) {
    if (rl->type() != json_spirit::obj_type || !def.rate_limits().load(rl->get_obj())) {
      error = "\"rate_limits\" is not an object of limit lists";
      return false;
    }
  }
  // Only the schedule's integer "type" is read and its other members are ignored; without
  // "schedule" the pointer stays null.
  if (const Value* const sc = json_spirit::object_get_value(obj, "schedule")) {
    int stype = 0;
    if (sc->type() != json_spirit::obj_type || !json_spirit::object_get(sc->get_obj(), "type", stype)) {
      error = "\"schedule\" is not an object with an integer \"type\"";
      return false;
    }
    def.schedule = std::make_shared<Job_Schedule>(stype);
  }
  return true;
}

} // namespace

int load_job_definition(const std::string& text, const Job_Parser_Lookup& lookup,
                        Job_Definition_var& out, std::string& error)
{
  Value doc;
  std::string why;
  // The reader's own reason is appended to the message.
  if (!json_spirit::read(text, doc, &why)) {
    error = "the definition is not JSON: " + why;
    return -1;
  }
  if (doc.type() != json_spirit::obj_type) {
    error = "the definition is not a JSON object";
    return -1;
  }
  const Object& obj = doc.get_obj();
  // The definition is built apart and moved into `out` only at the end, so every failure leaves
  // the caller's pointer as it was.
  auto def = std::make_shared<Job_Definition>();
  if (!load_fields(obj, *def, error))
    return -1;

  const Value* const source = json_spirit::object_get_value(obj, "source");
  const Value* const options = json_spirit::object_get_value(obj, "options");
  // The parsers take a document: anything else would reach them as a mangled one.
  if (source != nullptr && source->type() != json_spirit::obj_type) {
    error = "\"source\" is not a JSON object";
    return -1;
  }
  if (options != nullptr && options->type() != json_spirit::obj_type) {
    error = "\"options\" is not a JSON object";
    return -1;
  }
  // The lookup runs only when a document needs parsing; an empty std::function counts as having no
  // parsers.
  if (source != nullptr || options != nullptr) {
    Object_Creator_T<YAJL_Handler>* options_creator = nullptr;
    Object_Creator_T<YAJL_Handler>* source_creator = nullptr;
    if (!lookup || !lookup(def->application(), def->type(), options_creator, source_creator)) {
      error = "no parsers for application '" + def->application() + "' and job type " +
              std::to_string(def->type());
      return -1;
    }
    // A present member whose creator is null is an error, even when the creator for the other
    // member exists.
    if (source != nullptr) {
      if (source_creator == nullptr) {
        error = "no source parser for application '" + def->application() + "'";
        return -1;
      }
      def->source = parse_job_source(*source_creator, json_spirit::write(*source), why);
      if (!def->source) {
        error = "failed to parse the source: " + why;
        return -1;
      }
    }
    if (options != nullptr) {
      if (options_creator == nullptr) {
        error = "no options parser for application '" + def->application() + "'";
        return -1;
      }
      def->options = parse_job_options(*options_creator, json_spirit::write(*options), why);
      if (!def->options) {
        error = "failed to parse the options: " + why;
        return -1;
      }
    }
  }
  out = std::move(def);
  return 0;
}

int load_job_definition_file(const std::string& path, const Job_Parser_Lookup& lookup,
                             Job_Definition_var& out, std::string& error)
{
  // Binary mode keeps the file's bytes as they are, so the JSON reader sees exactly what is on
  // disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return -1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read error during the copy; reaching the end of the file is not a failure.
  if (in.bad()) {
    error = "cannot read " + path;
    return -1;
  }
  std::string doc = text.str();
  // Editors on some systems begin a UTF-8 file with a byte-order mark; JSON has no place for it.
  if (doc.compare(0, 3, "\xEF\xBB\xBF") == 0)
    doc.erase(0, 3);
  return load_job_definition(doc, lookup, out, error);
}
