/*
 * Checks that a chunk image was written for the backup set it is listed under. read_piece_of_set
 * reads the image's info through an io that is already open and compares its set uuid with the
 * expected one. look_at_place opens the path itself, treats a missing file as empty, hands the
 * rest to read_piece_of_set and closes the io before it answers.
 */
#include "backup/fusioncompute/agent/servant/piece_owner.h"

#include "platform/client_io/client_io.h"
#include "platform/client_io/client_io_ex.h"
#include "platform/job/uuid.h"

#include <cerrno>

namespace fusioncompute {

std::string piece_set_uuid(const Image_Block_Reader::Info& info)
{
  // The header holds the uuid in binary; this is its text form.
  return uuid_binary_to_string(info.set_uuid);
}

Piece_Check read_piece_of_set(Client_IO& io, const std::string& path, const std::string& set_uuid,
                              Image_Block_Reader::Info& info, std::string& why)
{
  if (!Image_Block_Reader::read_info(io, info)) {
    why = "Failed to read the ranges of piece '" + path + "': " + io.error_text();
    return Piece_Check::unread;
  }
  const std::string owner = piece_set_uuid(info);
  // Set uuids are compared as the catalog writes them; the header's form is lower case.
  std::string expected = set_uuid;
  // Only the letters A to F are lowered, so "AB12" is compared as "ab12".
  for (char& c : expected)
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
  if (owner != expected) {
    why = "The piece '" + path + "' belongs to backup set " + owner + ", not to backup set " +
          set_uuid;
    return Piece_Check::foreign;
  }
  return Piece_Check::ok;
}

Place_Check look_at_place(Client_IO_Ex& io, const std::string& path, const std::string& set_uuid,
                          std::string& why)
{
  if (!io.open(path, Client_IO::OPEN_READ, 0, 0)) {
    // Only ENOENT counts as empty; any other open failure is unread, with the io's text.
    if (io.error_code() == ENOENT)
      return Place_Check::empty;
    why = io.error_text();
    return Place_Check::unread;
  }
  Image_Block_Reader::Info info;
  std::string text;
  const Piece_Check c = read_piece_of_set(io, path, set_uuid, info, text);
  // The io is closed whatever the check found.
  io.close();
  if (c == Piece_Check::ok)
    return Place_Check::own;
  if (c == Piece_Check::foreign) {
    why = piece_set_uuid(info);
    return Place_Check::foreign;
  }
  why = text;
  return Place_Check::unread;
}

} // namespace fusioncompute
