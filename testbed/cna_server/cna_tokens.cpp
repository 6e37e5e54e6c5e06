/*
 * Decides whether a token may open a disk file: the fixed list is searched under the lock, then
 * the token file is scanned line by line.
 */
#include "testbed/cna_server/cna_tokens.h"

#include "testbed/cna_server/cna_wire.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace testbed::cna {

Token_Store::Token_Store(std::vector<std::string> tokens, std::string file)
  : tokens_(std::move(tokens)), file_(std::move(file))
{
}

void Token_Store::add(const std::string& token)
{
  std::lock_guard<std::mutex> guard(lock_);
  tokens_.push_back(token);
}

uint16_t Token_Store::check(const std::string& token, const std::string& file,
                            uint16_t flag) const
{
  if (token.empty())
    return kTokenError;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& t : tokens_)
      if (t == token)
        return kSuccess;
  }
  if (file_.empty())
    return kTokenError;
  std::ifstream in(file_);
  std::string line;
  uint16_t result = kTokenError;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string t, bound, mode, expiry;
    // A blank line, a commented line or a line for another token is skipped.
    if (!(words >> t) || t[0] == '#' || t != token)
      continue;
    words >> bound >> mode >> expiry;
    if (!bound.empty() && bound != file)
      continue;
    // An expiry that is not a number reads as 0 and so has passed; an expiry equal to the current
    // second still holds.
    if (!expiry.empty() && std::strtoll(expiry.c_str(), nullptr, 10) < static_cast<long long>(std::time(nullptr)))
      continue;
    // A mode mismatch is kept as the result while the scan goes on, so a later line for the same
    // token can still grant it.
    if ((mode == "r" && flag != 0) || (mode == "w" && flag != 1)) {
      result = kOpenFlagError;
      continue;
    }
    return kSuccess;
  }
  return result;
}

} // namespace testbed::cna
