#pragma once
// The tokens an open may present: a fixed list and, when a token file is named, the file's
// lines, read again at every check so that a peer handing out tokens can append to it. A line
// is a token, optionally followed by blanks and the one disk file name it opens; empty lines
// and lines starting with '#' are skipped.
#include <mutex>
#include <string>
#include <vector>

namespace testbed::cna {

class Token_Store {
public:
  Token_Store(std::vector<std::string> tokens, std::string file);
  void add(const std::string& token);
  // True when the token may open the file.
  bool allows(const std::string& token, const std::string& file) const;

private:
  mutable std::mutex lock_;  // guards tokens_
  std::vector<std::string> tokens_;
  std::string const file_;
};

} // namespace testbed::cna
