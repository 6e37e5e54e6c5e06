/*
 * Turns a text fault description into a Fault and keeps active faults in a mutex-guarded list
 * shared by all connection threads. parse_fault applies comma-separated key=value items over
 * Fault's defaults. Fault_Table::take runs once per request: it counts the request against each
 * matching entry up to the first one that fires, and returns that fault.
 */
#include "testbed/cna_server/cna_faults.h"

#include "testbed/cna_server/cna_wire.h"

#include <cstdlib>
#include <sstream>

namespace testbed::cna {
namespace {

// Base 0 lets strtoul accept decimal, 0x hex and leading-zero octal. Trailing text, or a value
// above 32 bits, is refused.
bool parse_number(const std::string& s, uint32_t& out)
{
  if (s.empty())
    return false;
  char* end = nullptr;
  unsigned long const v = std::strtoul(s.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFul)
    return false;
  out = static_cast<uint32_t>(v);
  return true;
}

} // namespace

std::optional<Fault> parse_fault(const std::string& text, std::string& error)
{
  static const std::pair<const char*, uint16_t> ops[] = {
      {"any", 0}, {"open", kOpOpen}, {"close", kOpClose}, {"read", kOpRead}, {"write", kOpWrite}};
  static const std::pair<const char*, Fault_Kind> kinds[] = {
      {"result", Fault_Kind::result},        {"short", Fault_Kind::short_reply},
      {"oversized", Fault_Kind::oversized},  {"delay", Fault_Kind::delay},
      {"stall", Fault_Kind::stall},          {"close", Fault_Kind::close},
      {"bad_magic", Fault_Kind::bad_magic},  {"bad_operation", Fault_Kind::bad_operation},
      {"result_with_data", Fault_Kind::result_with_data}, {"drip", Fault_Kind::drip},
      {"no_data", Fault_Kind::no_data}};
  Fault f;
  bool have_kind = false;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t const eq = item.find('=');
    if (eq == std::string::npos) {
      error = "fault item without '=': " + item;
      return std::nullopt;
    }
    std::string const key = item.substr(0, eq);
    std::string const val = item.substr(eq + 1);
    bool ok = false;
    // Names must match exactly, and an unknown key leaves ok false. A repeated key overrides its
    // earlier value.
    if (key == "op") {
      for (const auto& o : ops)
        if (val == o.first) {
          f.operation = o.second;
          ok = true;
        }
    } else if (key == "kind") {
      for (const auto& k : kinds)
        if (val == k.first) {
          f.kind = k.second;
          ok = have_kind = true;
        }
    } else if (key == "value") {
      ok = parse_number(val, f.value);
    } else if (key == "after") {
      ok = parse_number(val, f.after);
    } else if (key == "count") {
      ok = parse_number(val, f.count);
    }
    if (!ok) {
      error = "bad fault item: " + item;
      return std::nullopt;
    }
  }
  // Only kind is required: op defaults to any and count to 1, so "kind=delay,value=50" delays the
  // next request of any operation, once.
  if (!have_kind) {
    error = "fault without kind: " + text;
    return std::nullopt;
  }
  return f;
}

void Fault_Table::add(const Fault& f)
{
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back({f, 0});
}

void Fault_Table::clear()
{
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

// Entries are tried in the order they were added. A matching entry counts the request in seen even
// when it does not fire, but the search stops at the first entry that fires, so later entries do
// not count that request. Example, after=2 and count=1: the requests seen as 0 and 1 pass, 2
// fires, and 3 onward pass.
std::optional<Fault> Fault_Table::take(uint16_t operation)
{
  std::lock_guard<std::mutex> guard(lock_);
  for (Entry& e : entries_) {
    if (e.fault.operation != 0 && e.fault.operation != operation)
      continue;
    uint32_t const n = e.seen++;
    if (n < e.fault.after)
      continue;
    // n is at least after at this point, so the subtraction cannot wrap.
    if (e.fault.count != 0 && n - e.fault.after >= e.fault.count)
      continue;
    return e.fault;
  }
  return std::nullopt;
}

} // namespace testbed::cna
