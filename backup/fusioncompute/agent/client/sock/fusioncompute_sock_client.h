#pragma once
// The CNA client over the binary disk transfer protocol, plain TCP or TLS.
//
//   not connected --connect_cna--> connected --open_disk--> disk open --close_disk--> connected
//        ^                                                    |  reads, writes
//        +------------------------ disconnect_cna ------------+
//
// Connecting is retried along the exponential back-off (slot time, max retries, cap); so are
// reads and writes the service answers with "read failed" or "write failed". At least one
// attempt is always made, and nothing is slept after the last one.
//
// A failed send or receive, a short one, or a reply that does not fit its request (magic,
// operation, payload length, or data after a failure result) drops the connection, so that a
// late or surplus reply can never be taken for the answer to a later request. The caller's
// retry of the read or write then reconnects and opens the disk again.
//
// read_disk and write_disk return 0 only when nothing was asked (length 0); a range they did
// not move (no disk open, a success that carries no data) is -1. A file name or token that does
// not fit its field of the open request is refused, never cut. Whether a disk is open is kept
// apart from its handle, so a CNA host may hand out any handle, 0 included.
#include "backup/fusioncompute/agent/client/fusioncompute_client.h"
#include "backup/fusioncompute/agent/transfer/transfer_connection.h"
#include "backup/fusioncompute/agent/transfer/transfer_session.h"

#include <functional>
#include <memory>
#include <string>

namespace fusioncompute {

class FusionCompute_SOCK_Client : public FusionCompute_Client {
public:
  FusionCompute_SOCK_Client(unsigned int slot_time, unsigned int max_retries,
                            unsigned int max_retry_internal, int connect_timeout_seconds,
                            int send_timeout_seconds, int recv_timeout_seconds);
  ~FusionCompute_SOCK_Client() override;
  FusionCompute_SOCK_Client(const FusionCompute_SOCK_Client&) = delete;
  FusionCompute_SOCK_Client& operator=(const FusionCompute_SOCK_Client&) = delete;

  // A cancel test that cuts the pauses between retries short (may be empty).
  void set_cancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  bool close() override;
  bool connect_cna(const std::string& host, uint16_t port, bool ssl, const std::string& token,
                   const std::string& cert) override;
  bool disconnect_cna() override;
  bool verify_lun_attached(const Volume::LUN_WWNs& luns) const override;
  bool open_disk(const Volume::LUN_WWNs& luns, const std::string& target_vhd_file,
                 FusionCompute_Open_Mode mode) override;
  bool close_disk() override;
  ssize_t read_disk(void* buf, uint64_t offset, uint64_t length) override;
  ssize_t write_disk(const void* buf, uint64_t offset, uint64_t length) override;

private:
  enum class Try { DONE, FAILED, AGAIN };
  // attempt() once per pause of the back-off, at least once; between a failed attempt (AGAIN)
  // and the next, announce(pause) and a sleep of that many seconds.
  template <class Attempt, class Announce>
  Try retry_i(Attempt&& attempt, Announce&& announce);
  bool connect_i();
  bool open_i(const std::string& target_vhd_file, FusionCompute_Open_Mode mode);
  // After a transport failure: the connection goes, and a disk open on it is to be opened
  // again by the next read or write.
  void drop_i();
  // Whether a connection is there; logs the attempted operation when it is not.
  bool connected_i(const char* what) const;
  bool reopen_i();
  bool fits_i(const Transfer_Response& rep, const Transfer_Request& req);

  std::shared_ptr<Transfer_Connection> conn_;
  std::shared_ptr<Transfer_Session> sess_;
  uint32_t disk_handle_ = 0;
  // Whether disk_handle_ names a file open on conn_ (any handle value is valid, 0 included).
  bool disk_open_ = false;
  // The connection was dropped while a disk was open: reads and writes reconnect and reopen it
  // first, until a reopen succeeds.
  bool reopen_ = false;
  std::string target_vhd_file_;
  FusionCompute_Open_Mode mode_ = FusionCompute_Open_Mode_READ;
  std::function<bool()> cancelled_;
  unsigned int slot_time_;
  unsigned int max_retries_;
  unsigned int max_retry_internal_;
  int connect_timeout_seconds_;
  int send_timeout_seconds_;
  int recv_timeout_seconds_;
};

} // namespace fusioncompute
