/*
 * Matches places in the pool against the pieces that backup sets name. Both lookups compare the
 * text from place_of, which joins the part of a set's uri after its first '/' with the piece's
 * path. Both strip leading slashes through below_host, so "/x" and "x" compare alike. They walk
 * the sets in order and return the first match, pointing into the caller's vector.
 */
#include "backup/fusioncompute/agent/common/committed_pieces.h"

namespace fusioncompute {

namespace {

// A place below the host folder, without a leading '/'.
std::string below_host(const std::string& location)
{
  std::size_t at = 0;
  // Only leading slashes go: "//a/b" gives "a/b", and a string made only of slashes gives an empty
  // one.
  while (at < location.size() && location[at] == '/')
    ++at;
  return location.substr(at);
}

// Where a set's piece lies below the host folder: the set's uri without its host, then the path.
std::string place_of(const FusionCompute_Backup_Set& set, const Backup_Piece& piece)
{
  const std::size_t slash = set.uri.find('/');
  // For uri "h/42" and path "7/v/3", def is "42" and the place "42/7/v/3"; a uri with no '/' gives
  // an empty def, and the leading '/' that leaves is stripped by below_host.
  const std::string def = slash == std::string::npos ? std::string() : set.uri.substr(slash + 1);
  return below_host(def + "/" + piece.path);
}

} // namespace

const FusionCompute_Backup_Set* set_naming_piece(const std::vector<FusionCompute_Backup_Set>& sets,
                                                 const std::string& location)
{
  // An exact match: a location with a trailing slash or a different depth matches nothing.
  const std::string path = below_host(location);
  for (const FusionCompute_Backup_Set& s : sets)
    for (const Backup_Piece& p : s.pieces)
      if (place_of(s, p) == path)
        return &s;
  return nullptr;
}

const FusionCompute_Backup_Set* set_with_pieces_in(const std::vector<FusionCompute_Backup_Set>& sets,
                                                   const std::string& folder, std::string& found)
{
  std::string prefix = below_host(folder);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  // A folder that is empty or only slashes would be a prefix of every place, so it answers null
  // instead.
  if (prefix.empty())
    return nullptr;
  // The trailing '/' keeps folder "42/7" from matching a piece in "42/70/...".
  prefix += '/';
  for (const FusionCompute_Backup_Set& s : sets)
    for (const Backup_Piece& p : s.pieces) {
      const std::string path = place_of(s, p);
      if (path.compare(0, prefix.size(), prefix) == 0) {
        // found is the piece's own folder, which may lie deeper than the one asked about: folder
        // "42" and place "42/7/v/3" give "42/7/v". The prefix holds a '/', so rfind always finds
        // one.
        found = path.substr(0, path.rfind('/'));
        return &s;
      }
    }
  return nullptr;
}

} // namespace fusioncompute
