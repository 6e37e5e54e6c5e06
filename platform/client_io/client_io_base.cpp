/*
 * Reads and writes the connection options of Client_IO_Base and its rate limits as json_spirit
 * objects. Reader walks optional members in a chain: a missing member leaves its field as it was,
 * a member of the wrong kind or out of range clears ok_, and every later call then does nothing.
 * operator<< assigns fields as it goes, so a false return can leave earlier members changed.
 * operator>> writes every member, with keys and secrets as Secure_String. The rate limits are two
 * lists of entries, one per direction, which set_rate_limits_by_channels divides across channels.
 */
#include "platform/client_io/client_io_base.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <cstdlib>
#include <cstring>

// The same keys serve both load and dump.
const char* const Rate_Limits::dest_key = "dest_rate_limits";
const char* const Rate_Limits::src_key = "src_rate_limits";

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// 1000 bytes per second over 3 channels gives 333 each. 2 over 3 would give 0, so it is raised to
// 1. An entry of 0 is skipped and stays 0.
void share_limits(Rate_Limits::Entries& entries, std::size_t channels)
{
  for (Rate_Control_Entry& e : entries) {
    if (e.max_bytes_per_second == 0)
      continue;
    const std::uint32_t share = static_cast<std::uint32_t>(e.max_bytes_per_second / channels);
    e.max_bytes_per_second = std::max<std::uint32_t>(share, 1);
  }
}

bool load_entries(const Object& obj, const char* key, Rate_Limits::Entries& out)
{
  // Cleared first, so a missing key yields an empty list and true.
  out.clear();
  const Value* v = json_spirit::object_get_value(obj, key);
  if (v == nullptr)
    return true;
  if (v->type() != json_spirit::array_type)
    return false;
  for (const Value& e : v->get_array()) {
    if (e.type() != json_spirit::obj_type)
      return false;
    // Fields that are not read keep Rate_Control_Entry's defaults.
    Rate_Control_Entry r;
    const Object& o = e.get_obj();
    unsigned int n = 0;
    if (json_spirit::object_get(o, "start_time", n))
      r.start_time = n;
    if (json_spirit::object_get(o, "end_time", n))
      r.end_time = n;
    if (json_spirit::object_get(o, "max_bytes_per_second", n))
      r.max_bytes_per_second = n;
    out.push_back(r);
  }
  return true;
}

Array dump_entries(const Rate_Limits::Entries& entries)
{
  Array a;
  for (const Rate_Control_Entry& e : entries) {
    Object o;
    o["start_time"] = e.start_time;
    o["end_time"] = e.end_time;
    o["max_bytes_per_second"] = e.max_bytes_per_second;
    a.emplace_back(std::move(o));
  }
  return a;
}

// Reads an optional member into out; false when present with the wrong kind or range.
class Reader {
public:
  explicit Reader(const Object& obj) : obj_(obj) {}

  template <class T>
  Reader& number(const char* key, T& out)
  {
    const Value* v = json_spirit::object_get_value(obj_, key);
    // With the key absent or after an earlier failure, out is left as it is.
    if (v == nullptr || !ok_)
      return *this;
    unsigned long long u = 0;
    long long s = 0;
    // Signed types are read through long long and unsigned ones through unsigned long long, then
    // range-checked against T; for an int field, 3000000000 fails.
    if (std::is_signed<T>::value) {
      if (!json_spirit::object_get(obj_, key, s) || s < static_cast<long long>(std::numeric_limits<T>::min()) ||
          s > static_cast<long long>(std::numeric_limits<T>::max()))
        ok_ = false;
      else
        out = static_cast<T>(s);
    } else {
      if (!json_spirit::object_get(obj_, key, u) ||
          u > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        ok_ = false;
      else
        out = static_cast<T>(u);
    }
    return *this;
  }

  Reader& flag(const char* key, bool& out)
  {
    // Only a present value that cannot be read as a bool fails.
    if (ok_ && json_spirit::object_get_value(obj_, key) != nullptr &&
        !json_spirit::object_get(obj_, key, out))
      ok_ = false;
    return *this;
  }

  Reader& text(const char* key, std::string& out)
  {
    const Value* v = json_spirit::object_get_value(obj_, key);
    if (v == nullptr || !ok_)
      return *this;
    // Plain strings and secure strings are both accepted.
    if (v->type() != json_spirit::str_type && v->type() != json_spirit::secure_str_type)
      ok_ = false;
    else
      out = v->get_str();
    return *this;
  }

  // Hex text into a byte array; the count of bytes into len.
  Reader& bytes(const char* key, unsigned char* out, std::size_t cap, std::size_t& len)
  {
    // Reads through text, so a value that is not a string has already failed here. An absent key
    // leaves out and len as they were.
    std::string hex;
    text(key, hex);
    if (!ok_ || json_spirit::object_get_value(obj_, key) == nullptr)
      return *this;
    // An odd digit count, or more than cap bytes, fails. "0aFF" with cap 16 gives the bytes 0x0a
    // and 0xff and len 2.
    if (hex.size() % 2 != 0 || hex.size() / 2 > cap) {
      ok_ = false;
      return *this;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = digit(hex[i]);
      const int lo = digit(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        ok_ = false;
        return *this;
      }
      // out may already hold some bytes when a later bad digit fails; len is set only after every
      // pair was converted.
      out[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
    }
    len = hex.size() / 2;
    return *this;
  }

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

private:
  static int digit(char c)
  {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }

  // Held by reference, so the Reader must not outlive the object it reads.
  const Object& obj_;
  bool ok_ = true;
};

json_spirit::Secure_String to_hex(const unsigned char* p, std::size_t n)
{
  // Two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
  static const char d[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  json_spirit::Secure_String out(s);
  // The temporary copy is overwritten with zeros once the Secure_String holds the text.
  std::fill(s.begin(), s.end(), '\0');
  return out;
}

} // namespace

void Rate_Limits::set_rate_limits_by_channels(std::size_t channels)
{
  // One channel or none leaves the limits whole, which also avoids dividing by zero.
  if (channels <= 1)
    return;
  share_limits(dest_rate_limits, channels);
  share_limits(src_rate_limits, channels);
}

bool Rate_Limits::load(const json_spirit::Object& obj)
{
  // The dest list is loaded first; when it fails, the src list is left untouched.
  return load_entries(obj, dest_key, dest_rate_limits) && load_entries(obj, src_key, src_rate_limits);
}

void Rate_Limits::dump(json_spirit::Object& obj) const
{
  obj[dest_key] = dump_entries(dest_rate_limits);
  obj[src_key] = dump_entries(src_rate_limits);
}

Client_IO_Base::~Client_IO_Base() = default;

Client_IO_Base::Options::Options() = default;

void Client_IO_Base::Options::set_extra_option(const std::string& name, const std::string& value)
{
  // Replaces any earlier value stored under the same name.
  extra_options[name] = value;
}

bool Client_IO_Base::Options::operator<<(const json_spirit::Object& obj)
{
  Reader r(obj);
  // The enums are read into ints so that their range can be checked before the cast.
  int compression = compression_method;
  int encryption = encryption_algorithm;
  int mode = access_mode;
  r.flag("overwrite", overwrite)
      .number("socket_timeout_seconds", socket_timeout_seconds)
      .number("max_seconds_retry", max_seconds_retry)
      .number("resumption_buffer_size", resumption_buffer_size)
      .flag("forward", forward)
      .number("compression_method", compression)
      .number("compression_level", compression_level)
      .number("encryption_algorithm", encryption)
      .bytes("key", key, sizeof key, key_len)
      .bytes("iv", iv, sizeof iv, iv_len)
      .number("dedup_chunk_size", dedup_chunk_size)
      .number("dedup_max_memory_usage", dedup_max_memory_usage)
      .flag("flush_after_write", flush_after_write)
      .text("access_key", access_key)
      .text("secret_key", secret_key)
      .text("preferred_source_address", preferred_source_address)
      .text("rate_budget", rate_budget)
      .text("rate_budget_run", rate_budget_run)
      .number("access_mode", mode);
  // COMPR_MAX and ENCRYPT_MAX lie past the last accepted value, while ACCESS_RPC is itself
  // accepted.
  if (!r.ok() || compression < COMPR_NONE || compression >= COMPR_MAX || encryption < ENCRYPT_NONE ||
      encryption >= ENCRYPT_MAX || mode < ACCESS_AUTO || mode > ACCESS_RPC)
    return false;
  compression_method = static_cast<Compression_Method>(compression);
  encryption_algorithm = static_cast<Encryption_Algorithm>(encryption);
  access_mode = static_cast<Access_Mode>(mode);

  if (const Value* v = json_spirit::object_get_value(obj, "rate_limits")) {
    if (v->type() != json_spirit::obj_type || !rate_limits.load(v->get_obj()))
      return false;
  }
  // Keys must be decimal text that fits 32 bits: "12" passes, while "12a", "" and "4294967296"
  // fail. Values that are not plain strings also fail.
  if (const Value* v = json_spirit::object_get_value(obj, "node_addresses")) {
    if (v->type() != json_spirit::obj_type)
      return false;
    // A present member replaces the whole map, and entries already read stay when a later one
    // fails.
    node_addresses.clear();
    for (const auto& kv : v->get_obj()) {
      char* end = nullptr;
      const unsigned long id = std::strtoul(kv.first.c_str(), &end, 10);
      if (kv.first.empty() || *end != '\0' || id > 0xffffffffUL ||
          kv.second.type() != json_spirit::str_type)
        return false;
      node_addresses[static_cast<std::uint32_t>(id)] = kv.second.get_str();
    }
  }
  if (const Value* v = json_spirit::object_get_value(obj, "extra_options")) {
    if (v->type() != json_spirit::obj_type)
      return false;
    extra_options.clear();
    for (const auto& kv : v->get_obj()) {
      // Unlike node_addresses, secure strings are accepted here.
      if (kv.second.type() != json_spirit::str_type &&
          kv.second.type() != json_spirit::secure_str_type)
        return false;
      extra_options[kv.first] = kv.second.get_str();
    }
  }
  if (const Value* v = json_spirit::object_get_value(obj, "scan_initiators")) {
    if (v->type() != json_spirit::array_type)
      return false;
    // Likewise replaced whole; only plain strings are accepted.
    scan_initiators.clear();
    for (const Value& s : v->get_array()) {
      if (s.type() != json_spirit::str_type)
        return false;
      scan_initiators.push_back(s.get_str());
    }
  }
  return true;
}

void Client_IO_Base::Options::operator>>(json_spirit::Object& obj) const
{
  obj["overwrite"] = overwrite;
  obj["socket_timeout_seconds"] = socket_timeout_seconds;
  // Written as unsigned long long, the type Reader reads unsigned numbers through.
  obj["max_seconds_retry"] = static_cast<unsigned long long>(max_seconds_retry);
  obj["resumption_buffer_size"] = static_cast<unsigned long long>(resumption_buffer_size);
  obj["forward"] = forward;
  json_spirit::Object limits;
  rate_limits.dump(limits);
  obj["rate_limits"] = std::move(limits);
  obj["compression_method"] = static_cast<int>(compression_method);
  obj["compression_level"] = compression_level;
  obj["encryption_algorithm"] = static_cast<int>(encryption_algorithm);
  // min keeps to_hex inside the array even when key_len is larger than it.
  obj["key"] = to_hex(key, std::min(key_len, sizeof key));
  obj["iv"] = to_hex(iv, std::min(iv_len, sizeof iv));
  obj["dedup_chunk_size"] = static_cast<unsigned long long>(dedup_chunk_size);
  obj["dedup_max_memory_usage"] = static_cast<unsigned long long>(dedup_max_memory_usage);
  obj["flush_after_write"] = flush_after_write;
  obj["access_key"] = json_spirit::Secure_String(access_key);
  obj["secret_key"] = json_spirit::Secure_String(secret_key);
  obj["preferred_source_address"] = preferred_source_address;
  obj["rate_budget"] = rate_budget;
  obj["rate_budget_run"] = rate_budget_run;
  obj["access_mode"] = static_cast<int>(access_mode);
  json_spirit::Object nodes;
  // Ids become decimal keys, the form operator<< parses.
  for (const auto& kv : node_addresses)
    nodes[std::to_string(kv.first)] = kv.second;
  obj["node_addresses"] = std::move(nodes);
  json_spirit::Object extra;
  // Every extra option value is written as a Secure_String, whatever kind it was read as.
  for (const auto& kv : extra_options)
    extra[kv.first] = json_spirit::Secure_String(kv.second);
  obj["extra_options"] = std::move(extra);
  json_spirit::Array initiators;
  for (const std::string& s : scan_initiators)
    initiators.emplace_back(s);
  obj["scan_initiators"] = std::move(initiators);
}
