#pragma once
// Every chunk image names in its header the backup set it was written for. A restore reads a
// piece only after that name agrees with the set the catalog lists the piece under: a piece of
// another set (written over, or copied in by mistake) holds other bytes, and replaying it would
// restore them without a word.
#include "platform/client_io/image_block_reader.h"

#include <string>

class Client_IO;
class Client_IO_Ex;

namespace fusioncompute {

enum class Piece_Check {
  ok,       // written for the set
  unread,   // the header or range table does not read (the io's error may pass)
  foreign,  // written for another set
};

// Reads the header, range table and footer of the piece open in `io` at `path` (no data) into
// `info` and checks that it was written for the set `set_uuid`. Anything but ok sets `why`:
// "The piece '<path>' belongs to backup set X, not to backup set Y", or why it did not read.
Piece_Check read_piece_of_set(Client_IO& io, const std::string& path, const std::string& set_uuid,
                              Image_Block_Reader::Info& info, std::string& why);

// The set a piece's header names (its text form).
std::string piece_set_uuid(const Image_Block_Reader::Info& info);

// What lies at a piece's place in the pool, seen by a backup that writes the set `set_uuid`.
enum class Place_Check {
  empty,    // nothing (ENOENT)
  own,      // an image written for the set
  foreign,  // an image written for another set
  unread,   // something that cannot be looked at or does not read as an image
};

// Looks at `path` in the pool `io` is connected to (no image open in it). `why` gets, for a
// foreign image, the other set's uuid; for unread, the reason.
Place_Check look_at_place(Client_IO_Ex& io, const std::string& path, const std::string& set_uuid,
                          std::string& why);

} // namespace fusioncompute
