/*
 * Looks up, for one call of a named operation, whether a test asked for that call to fail, and
 * with which errno. test_fault reads the variable's text once and turns it into a list of rules
 * with parse_rules. It keeps that list, with each rule's call counter, in a process-wide table
 * under one mutex, so the counting spans all threads. Every later call for the same variable walks
 * that list and advances the counters of the rules for its operation.
 */
#include "platform/runtime/test_fault_hook.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace platform_test {

namespace {

// seen counts the calls of op that this rule has looked at; the other fields come from the rule's
// text or keep their defaults.
struct Rule {
  std::string op;
  int err = EIO;
  unsigned long after = 0;
  unsigned long count = 1;
  unsigned long seen = 0;
};

bool parse_number(const std::string& text, unsigned long& out)
{
  // At most nine digits, so stoul neither throws nor overflows; an empty value, as in "after=",
  // drops the rule.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return false;
  out = std::stoul(text);
  return true;
}

int errno_named(const std::string& name)
{
  static const std::pair<const char*, int> names[] = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EACCES", EACCES}};
  for (const auto& n : names)
    if (name == n.first)
      return n.second;
  return 0;
}

std::vector<Rule> parse_rules(const char* text)
{
  std::vector<Rule> out;
  std::istringstream rules(text);
  for (std::string rule; std::getline(rules, rule, ';');) {
    std::istringstream parts(rule);
    Rule r;
    bool ok = true;
    bool first = true;
    for (std::string part; std::getline(parts, part, ',');) {
      const std::size_t eq = part.find('=');
      const std::string key = part.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
      // The first part names the operation; an errno name outside the table makes errno_named
      // return 0, and like an unknown key, that drops the whole rule.
      if (first) {
        r.op = key;
        if (eq != std::string::npos)
          ok = ok && (r.err = errno_named(value)) != 0;
        first = false;
      } else if (key == "after") {
        ok = ok && parse_number(value, r.after);
      } else if (key == "count") {
        ok = ok && parse_number(value, r.count);
      } else {
        ok = false;
      }
    }
    if (ok && !r.op.empty())
      out.push_back(r);
  }
  return out;
}

} // namespace

int test_fault(const char* env, const char* op)
{
  const char* const text = std::getenv(env);
  if (text == nullptr || *text == '\0')
    return 0;
  // The rules are read once per variable; the counts live as long as the process.
  static std::mutex lock;
  static std::map<std::string, std::vector<Rule>> tables;
  const std::lock_guard<std::mutex> guard(lock);
  auto it = tables.find(env);
  if (it == tables.end())
    it = tables.emplace(env, parse_rules(text)).first;
  for (Rule& r : it->second) {
    if (r.op != op)
      continue;
    // Example for after=2,count=1: calls 0 and 1 of op pass, call 2 fails, and calls from 3 on
    // pass again. A rule's counter moves only when the loop reaches it, so a rule listed after the
    // one that fails this call is not advanced.
    const unsigned long n = r.seen++;
    if (n >= r.after && (r.count == 0 || n < r.after + r.count))
      return r.err;
  }
  return 0;
}

} // namespace platform_test
