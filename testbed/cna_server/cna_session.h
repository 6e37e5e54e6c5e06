#pragma once
// The requests of one connection, answered in order until the peer closes, a request breaks
// the format, or a fault ends the connection.
#include "testbed/cna_server/cna_channel.h"
#include "testbed/cna_server/cna_faults.h"
#include "testbed/cna_server/cna_wire.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testbed::cna {

class Server;

class Session {
public:
  Session(Server& server, Channel& channel);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run();

private:
  struct Open_File {
    int fd = -1;
    bool writable = false;
    uint64_t size = 0;
  };
  // Each returns false when the connection must end.
  bool open_i(const Header& h, const unsigned char* payload);
  bool close_i(const Header& h, const unsigned char* payload);
  bool read_i(const Header& h, const unsigned char* payload);
  bool write_i(const Header& h, const unsigned char* payload);
  // Sends header and payload, then data_len bytes of the file at data_off and pad_len zero
  // bytes, shaped by the fault.
  bool reply_i(const Header& request, std::vector<unsigned char> payload,
               const std::optional<Fault>& fault, int data_fd = -1, uint64_t data_off = 0,
               uint64_t data_len = 0);
  bool emit_i(const std::vector<unsigned char>& head, int data_fd, uint64_t data_off,
              uint64_t data_len, uint64_t pad_len, uint64_t limit);
  // Sends head and data_len bytes of the file one byte at a time, a pause before each.
  bool drip_i(const std::vector<unsigned char>& head, int data_fd, uint64_t data_off,
              uint64_t data_len, uint32_t ms);
  // Reads n bytes in small pieces, a pause before each; into the file at off when fd >= 0.
  // Writes n bytes at off of the file; false on failure.
  bool store_i(int fd, const unsigned char* data, size_t n, uint64_t off);
  bool trickle_in_i(uint64_t n, int fd, uint64_t off, uint32_t ms, uint16_t& result);
  void pause_i(uint32_t ms);
  std::string resolve_i(const std::string& name) const;
  uint16_t open_file_i(const std::string& path, bool writable, Open_File& file);

  Server& server_;
  Channel& channel_;
  std::vector<unsigned char> scratch_;
  std::map<uint32_t, Open_File> files_;
  uint32_t next_handle_;
};

} // namespace testbed::cna
