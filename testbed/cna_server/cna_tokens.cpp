#include "testbed/cna_server/cna_tokens.h"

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

bool Token_Store::allows(const std::string& token, const std::string& file) const
{
  if (token.empty())
    return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& t : tokens_)
      if (t == token)
        return true;
  }
  if (file_.empty())
    return false;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string t, bound;
    if (!(words >> t) || t[0] == '#')
      continue;
    words >> bound;
    if (t == token && (bound.empty() || bound == file))
      return true;
  }
  return false;
}

} // namespace testbed::cna
