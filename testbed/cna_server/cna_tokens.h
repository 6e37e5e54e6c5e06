#pragma once
// The tokens an open may present: a fixed list (any file, any mode) and, when a token file is
// named, the file's lines, read again at every check so that a peer handing out tokens can
// rewrite it. A line holds blank-separated fields:
//
//   <token> [<disk file> [<r|w> [<expiry, seconds since the epoch>]]]
//
// A field that is there limits the token to that file, to opens for reading (r) or writing
// (w), and to opens before the expiry. Empty lines and lines starting with '#' are skipped.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testbed::cna {

class Token_Store {
public:
  Token_Store(std::vector<std::string> tokens, std::string file);
  void add(const std::string& token);
  // 0 when the token may open the file with the open flag (0 read, 1 write); else the result
  // code of the refusal: token error, or open flag error for a token of the other mode.
  uint16_t check(const std::string& token, const std::string& file, uint16_t flag) const;

private:
  mutable std::mutex lock_;  // guards tokens_
  std::vector<std::string> tokens_;
  std::string const file_;
};

} // namespace testbed::cna
