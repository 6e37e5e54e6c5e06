/*
 * Drives one remote disk over the binary transfer protocol. connect_cna builds a Transfer_Session
 * and opens a Transfer_Connection through retry_i. open_disk checks and sends the open request,
 * and read_disk and write_disk send one request per attempt and read its fixed-length reply. Every
 * method shares the connection, the session, the disk handle and the disk_open_ and reopen_ flags.
 * After a transport failure, drop_i removes the connection and marks an open disk, and the next
 * read or write calls reopen_i to reconnect and reopen the recorded file and mode. Calls go
 * connect_cna, open_disk, reads and writes, then close_disk or close.
 */
#include "backup/fusioncompute/agent/client/sock/fusioncompute_sock_client.h"

#include "backup/fusioncompute/agent/transfer/disk_requests.h"
#include "backup/fusioncompute/agent/transfer/disk_responses.h"
#include "backup/fusioncompute/agent/transfer/socket_codes.h"
#include "backup/qorv/check_macros.h"
#include "backup/qorv/exponential_backoff.h"
#include "backup/qorv/make_unique_nothrow.h"
#include "platform/runtime/clock.h"

#include <ace/Log_Msg.h>

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace fusioncompute {
namespace {

// A read larger than the count field can carry asks for 4 GiB less 2 MiB.
constexpr uint32_t MAX_READ_COUNT = 0xFFE00000u;

const char* bool_text(bool b)
{
  return b ? "true" : "false";
}

} // namespace

// Only stores the settings: the three back-off values feed retry_i on every connect, read and
// write, and the three timeouts go to each Transfer_Session that connect_cna builds.
FusionCompute_SOCK_Client::FusionCompute_SOCK_Client(unsigned int slot_time,
                                                     unsigned int max_retries,
                                                     unsigned int max_retry_internal,
                                                     int connect_timeout_seconds,
                                                     int send_timeout_seconds,
                                                     int recv_timeout_seconds)
  : slot_time_(slot_time), max_retries_(max_retries), max_retry_internal_(max_retry_internal),
    connect_timeout_seconds_(connect_timeout_seconds), send_timeout_seconds_(send_timeout_seconds),
    recv_timeout_seconds_(recv_timeout_seconds)
{
}

// close() closes a disk still held and releases the connection; its result is ignored here.
FusionCompute_SOCK_Client::~FusionCompute_SOCK_Client()
{
  close();
}

// Example: with pauses {1, 2, 4} and an attempt that keeps answering AGAIN, the calls go attempt,
// announce(1), sleep 1, attempt, announce(2), sleep 2, attempt, and AGAIN is returned. The last
// pause only counts an attempt. With no pauses, the single attempt's result is returned as it is;
// DONE and FAILED end the loop at once.
template <class Attempt, class Announce>
FusionCompute_SOCK_Client::Try FusionCompute_SOCK_Client::retry_i(Attempt&& attempt,
                                                                  Announce&& announce)
{
  // The sequence is built anew on each call, so every connect, read or write starts again from the
  // first pause.
  auto const pauses = exponential_backoff(slot_time_, max_retries_, max_retry_internal_, false);
  auto it = pauses.begin();
  for (;;) {
    Try const t = attempt();
    if (t != Try::AGAIN || it == pauses.end())
      return t;
    unsigned int const pause = *it;
    // Advancing before the sleep is what keeps the final pause unslept: once it was the last, the
    // attempts are spent.
    if (++it == pauses.end())
      return Try::AGAIN;
    // A false return from sleep_unless ends the retries with AGAIN, without another attempt.
    announce(pause);
    // Retry pauses run up to minutes: a cancel ends them within a second.
    if (!qorv::sleep_unless(ACE_Time_Value(static_cast<time_t>(pause)), cancelled_))
      return Try::AGAIN;
  }
}

// True only when the disk, if any, closed and the connection went without error. With no disk the
// first half is true; a disk marked for reopening also counts as closed, since close_disk returns
// true for it.
bool FusionCompute_SOCK_Client::close()
{
  // The connection goes in every case: a disk the host still holds is closed with it.
  bool const had_disk = disk_open_ || reopen_;
  bool const disk_closed = !had_disk || close_disk();
  bool const disconnected = disconnect_cna();
  return disk_closed && disconnected;
}

// A second connect first closes whatever the client held. The session keeps host, port, TLS,
// certificate, token and timeouts, so reopen_i can connect again with them.
bool FusionCompute_SOCK_Client::connect_cna(const std::string& host, uint16_t port, bool ssl,
                                            const std::string& token, const std::string& cert)
{
  close();
  // Whatever close() left is abandoned with the old connection.
  disk_open_ = false;
  reopen_ = false;
  disk_handle_ = 0;
  conn_.reset();
  sess_.reset();
  ACE_DEBUG((LM_DEBUG, "Connecting to CNA[%s:%d], ssl: %s.\n", host.c_str(),
             static_cast<int>(port), bool_text(ssl)));
  std::unique_ptr<Transfer_Session> sess = make_unique_nothrow<Transfer_Session>(
      host, port, ssl, cert, token, connect_timeout_seconds_, send_timeout_seconds_,
      recv_timeout_seconds_);
  // A null session from make_unique_nothrow is reported as false with errno set to ENOMEM.
  if (!sess) {
    errno = ENOMEM;
    return false;
  }
  sess_ = std::move(sess);
  // The session stays even when connecting fails, so later calls find sess_ set and fail on the
  // missing connection instead.
  return connect_i();
}

// An open that yields no connection is always AGAIN, never FAILED, so attempts run until the
// back-off is spent or a sleep is cut short. On failure conn_ is left null. Used by connect_cna
// and reopen_i.
bool FusionCompute_SOCK_Client::connect_i()
{
  const char* const host = sess_->host().c_str();
  int const port = sess_->port();
  const char* const ssl = bool_text(sess_->ssl());
  Try const t = retry_i(
      [&] {
        conn_ = sess_->open();
        return conn_ ? Try::DONE : Try::AGAIN;
      },
      [&](unsigned int pause) {
        ACE_ERROR((LM_ERROR, "Failed to connect CNA[%s:%d], ssl: %s. Try again after %d seconds.\n",
                   host, port, ssl, static_cast<int>(pause)));
      });
  if (t == Try::DONE) {
    ACE_DEBUG((LM_DEBUG, "Successfully connected to CNA[%s:%d], ssl: %s.\n", host, port, ssl));
    return true;
  }
  ACE_ERROR((LM_ERROR, "Failed to connect CNA[%s:%d], ssl: %s.\n", host, port, ssl));
  return false;
}

// The result reflects only the transport disconnect, and is true with no connection. Clearing
// reopen_ abandons a dropped disk instead of reopening it.
bool FusionCompute_SOCK_Client::disconnect_cna()
{
  bool result = true;
  if (conn_) {
    result = conn_->disconnect() == 0;
    conn_.reset();
  }
  // The session's destructor wipes the token.
  sess_.reset();
  disk_open_ = false;
  reopen_ = false;
  disk_handle_ = 0;
  return result;
}

// The LUNs are ignored and every call reports them attached.
bool FusionCompute_SOCK_Client::verify_lun_attached(const Volume::LUN_WWNs&) const
{
  return true;
}

// Callers check sess_ first, because the log line reads the host and port from it.
bool FusionCompute_SOCK_Client::connected_i(const char* what) const
{
  if (conn_)
    return true;
  // An ordinary outcome of a failed exchange (the connection was dropped and no disk is left to
  // open again): one line, not a precondition failure.
  ACE_ERROR((LM_ERROR, "Failed to %s remote disk: the connection to CNA[%s:%d] was dropped.\n",
             what, sess_->host().c_str(), static_cast<int>(sess_->port())));
  return false;
}

// The disconnect result is ignored. disk_handle_, target_vhd_file_ and mode_ stay as they are,
// because reopen_i reuses the file name and mode. A reopen_ already set stays set.
void FusionCompute_SOCK_Client::drop_i()
{
  if (conn_) {
    conn_->disconnect();
    conn_.reset();
  }
  if (disk_open_)
    reopen_ = true;
  disk_open_ = false;
}

// Checks a reply already received against its request: answers() must match, then the data length
// the reply announces must equal its payload length. Logs the mismatch; callers drop the
// connection on false.
bool FusionCompute_SOCK_Client::fits_i(const Transfer_Response& rep, const Transfer_Request& req)
{
  if (!rep.answers(req)) {
    ACE_ERROR((LM_ERROR,
               "Unexpected response from CNA[%s:%d]: magic 0x%x, operation %d, expected "
               "operation %d.\n",
               sess_->host().c_str(), static_cast<int>(sess_->port()),
               static_cast<unsigned>(rep.magic()), static_cast<int>(rep.operation()),
               static_cast<int>(req.operation())));
    return false;
  }
  // A longer payload leaves bytes behind that the next request would take for its answer.
  if (rep.data_length() != rep.payload_length()) {
    ACE_ERROR((LM_ERROR,
               "Unexpected response from CNA[%s:%d]: payload of %u bytes, expected %u.\n",
               sess_->host().c_str(), static_cast<int>(sess_->port()),
               static_cast<unsigned>(rep.data_length()),
               static_cast<unsigned>(rep.payload_length())));
    return false;
  }
  return true;
}

// The LUNs are ignored. Checks run in order: empty name, no session, no connection, empty token,
// then whether the fields fit. open_disk never reconnects, so after a drop it fails here until a
// read or write reopens the disk or connect_cna runs again.
bool FusionCompute_SOCK_Client::open_disk(const Volume::LUN_WWNs&,
                                          const std::string& target_vhd_file,
                                          FusionCompute_Open_Mode mode)
{
  QORV_CHECK_EMPTY(target_vhd_file, false);
  QORV_CHECK_NULL(sess_, false);
  if (!connected_i("open"))
    return false;
  QORV_CHECK_EMPTY(sess_->token(), false);
  // The request's fields would cut a longer text and open another file, or send another token.
  const char* const file = target_vhd_file.c_str();
  const char* refusal = nullptr;
  // A name exactly the field's length passes; only longer ones are refused.
  if (target_vhd_file.size() > Open_Disk_Req::FILE_LENGTH)
    refusal = "the file name is longer than 256 bytes";
  else if (target_vhd_file.find('\0') != std::string::npos)
    refusal = "the file name holds a zero byte";
  else if (sess_->token().size() > Open_Disk_Req::TOKEN_LENGTH)
    refusal = "the token is longer than 128 bytes";
  else if (sess_->token().find('\0') != std::string::npos)
    refusal = "the token holds a zero byte";
  if (refusal != nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to open remote disk '%s': %s.\n", file, refusal));
    return false;
  }
  return open_i(target_vhd_file, mode);
}

// Sends one open request, with the read flag set only for read mode, and waits for its
// fixed-length reply. A transport failure or a mismatched reply drops the connection. A refusal by
// the host keeps the connection and leaves disk_open_ and reopen_ as they were, so a failed reopen
// is tried again by the next read or write.
bool FusionCompute_SOCK_Client::open_i(const std::string& target_vhd_file,
                                       FusionCompute_Open_Mode mode)
{
  Open_Disk_Req req(target_vhd_file.c_str(), sess_->token().c_str(),
                    mode == FusionCompute_Open_Mode_READ);
  ssize_t n = conn_->send_request(req);
  if (n != static_cast<ssize_t>(req.length())) {
    ACE_ERROR((LM_ERROR, "Failed to send open remote disk request. bytes: %d, errno: %d\n",
               static_cast<int>(n), conn_->error()));
    drop_i();
    return false;
  }
  Open_Disk_Resp rep;
  size_t const expected = rep.expected_length();
  n = conn_->recv_response(rep);
  if (n != static_cast<ssize_t>(expected)) {
    ACE_ERROR((LM_ERROR, "Failed to recv open remote disk response. bytes: %d, errno: %d\n",
               static_cast<int>(n), conn_->error()));
    drop_i();
    return false;
  }
  if (!fits_i(rep, req)) {
    drop_i();
    return false;
  }
  const char* const file = target_vhd_file.c_str();
  int const result = rep.result();
  switch (result) {
  case RES_SUCCESS:
    ACE_DEBUG((LM_INFO, "Successfully opened remote disk '%s', result: %d\n", file, result));
    // The file name and mode are kept for reopen_i; clearing reopen_ ends the reopen cycle.
    disk_handle_ = rep.disk_handle();
    disk_open_ = true;
    reopen_ = false;
    target_vhd_file_ = target_vhd_file;
    mode_ = mode;
    return true;
  case RES_OPERATION_ERROR:
    ACE_ERROR((LM_ERROR,
               "Failed to open remote disk '%s' because of error operation, result: %d.\n", file,
               result));
    return false;
  case RES_FILE_NOT_EXIST:
    ACE_ERROR((LM_ERROR,
               "Failed to open remote disk '%s' because of file not found, result: %d.\n", file,
               result));
    return false;
  case RES_TOKEN_ERROR:
    ACE_ERROR((LM_ERROR,
               "Failed to open remote disk '%s' because of error token, result: %d. Please "
               "check authentication information.\n",
               file, result));
    return false;
  default:
    ACE_ERROR((LM_ERROR,
               "Failed to open remote disk '%s' because of unexpected result: %d.\n", file,
               result));
    return false;
  }
}

// Reconnects on the kept session, then opens the kept file in the kept mode. Either failure leaves
// reopen_ set for the next read or write.
bool FusionCompute_SOCK_Client::reopen_i()
{
  ACE_DEBUG((LM_INFO, "Reconnecting to CNA[%s:%d] to open remote disk '%s' again.\n",
             sess_->host().c_str(), static_cast<int>(sess_->port()), target_vhd_file_.c_str()));
  if (!connect_i())
    return false;
  return open_i(target_vhd_file_, mode_);
}

// With no disk at all this returns false, and a disk lost with its connection gives true once. A
// transport failure or a mismatched reply drops the connection and counts the disk as gone with
// it. A refusal by the host keeps disk_open_ set and the connection up, so close_disk can be
// called again.
bool FusionCompute_SOCK_Client::close_disk()
{
  if (!disk_open_) {
    // A disk whose connection was dropped is closed with it on the CNA host.
    bool const was_open = reopen_;
    reopen_ = false;
    return was_open;
  }
  QORV_CHECK_NULL(sess_, false);
  QORV_CHECK_NULL(conn_, false);
  Close_Disk_Req req(disk_handle_);
  ssize_t n = conn_->send_request(req);
  if (n != static_cast<ssize_t>(req.length())) {
    ACE_ERROR((LM_ERROR, "Failed to send close remote disk request. bytes: %d, errno: %d\n",
               static_cast<int>(n), conn_->error()));
    drop_i();
    // drop_i has just marked the disk for reopening; a requested close must not turn into a
    // reopen.
    reopen_ = false;
    return false;
  }
  Close_Disk_Resp rep;
  size_t const expected = rep.expected_length();
  n = conn_->recv_response(rep);
  // fits_i logs its own mismatch, so only a short receive is logged here.
  if (n != static_cast<ssize_t>(expected) || !fits_i(rep, req)) {
    if (n != static_cast<ssize_t>(expected))
      ACE_ERROR((LM_ERROR, "Failed to recv close remote disk response. bytes: %d, errno: %d\n",
                 static_cast<int>(n), conn_->error()));
    drop_i();
    reopen_ = false;
    return false;
  }
  if (rep.result() != RES_SUCCESS) {
    ACE_ERROR((LM_ERROR, "Failed to close remote disk, error: %d\n",
               static_cast<int>(rep.result())));
    return false;
  }
  disk_handle_ = 0;
  disk_open_ = false;
  return true;
}

// Returns how many bytes the host sent, which may be fewer than length, so a caller goes on from
// offset plus the result. A null buf fails even for length 0.
ssize_t FusionCompute_SOCK_Client::read_disk(void* buf, uint64_t offset, uint64_t length)
{
  QORV_CHECK_NULL(buf, -1);
  QORV_CHECK_NULL(sess_, -1);
  // A pending reopen runs only when there is something to read, so an empty read never reconnects.
  if (length > 0 && reopen_ && !reopen_i())
    return -1;
  if (length == 0)
    return 0;
  if (!connected_i("read"))
    return -1;
  if (!disk_open_) {
    ACE_ERROR((LM_ERROR, "Failed to read remote disk: no disk is open.\n"));
    return -1;
  }

  // Example: a 5 GiB length exceeds the 32-bit field, so count is MAX_READ_COUNT. A length of
  // exactly the 32-bit maximum fits and is sent unchanged.
  uint32_t const count =
      length > std::numeric_limits<uint32_t>::max() ? MAX_READ_COUNT : static_cast<uint32_t>(length);
  // Request and reply are built once; each attempt resends the same offset and count and refills
  // rep.
  Read_Disk_Req req(disk_handle_, offset, count);
  Read_Disk_Resp rep;
  size_t const expected = rep.expected_length();
  int result = RES_SUCCESS;
  // in_step stays true while everything sent and received matched the protocol; only then is the
  // connection kept after a failure.
  bool in_step = true;
  Try const t = retry_i(
      [&] {
        ssize_t n = conn_->send_request(req);
        if (n != static_cast<ssize_t>(req.length())) {
          ACE_ERROR((LM_ERROR, "Failed to send read remote disk request. bytes: %d, errno: %d\n",
                     static_cast<int>(n), conn_->error()));
          in_step = false;
          return Try::FAILED;
        }
        n = conn_->recv_response(rep);
        if (n != static_cast<ssize_t>(expected)) {
          ACE_ERROR((LM_ERROR, "Failed to recv read remote disk response. bytes: %d, errno: %d\n",
                     static_cast<int>(n), conn_->error()));
          in_step = false;
          return Try::FAILED;
        }
        if (!fits_i(rep, req)) {
          in_step = false;
          return Try::FAILED;
        }
        result = rep.result();
        if (result != RES_SUCCESS && rep.bytes() != 0) {
          // Data follows only a success; sending the request again would take it for the reply.
          ACE_ERROR((LM_ERROR,
                     "Unexpected response from CNA[%s:%d]: result %d with %u bytes of data.\n",
                     sess_->host().c_str(), static_cast<int>(sess_->port()), result,
                     static_cast<unsigned>(rep.bytes())));
          in_step = false;
          return Try::FAILED;
        }
        if (result == RES_SUCCESS)
          return Try::DONE;
        // Only a read-failed result is retried along the back-off; any other result ends at once
        // and keeps the connection.
        if (result == RES_READ_FAILED)
          return Try::AGAIN;
        ACE_ERROR((LM_ERROR, "Failed to read remote disk from FusionCompute, error: %d\n", result));
        return Try::FAILED;
      },
      [&](unsigned int pause) {
        ACE_ERROR((LM_ERROR, "Failed to read disk from FusionCompute, try again after %d seconds\n",
                   static_cast<int>(pause)));
      });
  if (t != Try::DONE) {
    // AGAIN here means the back-off ran out with the host still reporting read-failed; result
    // holds that last code.
    if (t == Try::AGAIN)
      ACE_ERROR((LM_ERROR, "Failed to read remote disk from FusionCompute, error: %d\n", result));
    // A reply that carried a result keeps the stream in step; anything else does not.
    if (!in_step)
      drop_i();
    return -1;
  }

  uint32_t const bytes = rep.bytes();
  if (bytes > count) {
    // The surplus would overrun the caller's buffer; the stream is out of step too.
    ACE_ERROR((LM_ERROR,
               "Failed to read remote disk: the response announces %u bytes, %u were asked for.\n",
               bytes, count));
    drop_i();
    return -1;
  }
  if (bytes == 0) {
    // A success that reads nothing would pass for an empty range read.
    ACE_ERROR((LM_ERROR,
               "Failed to read remote disk: the response carries no data, %u bytes were asked "
               "for.\n",
               count));
    return -1;
  }
  // Only a success reaches this point, and its data follows the reply on the stream. The data goes
  // straight into the caller's buffer; bytes is at most count, which is at most length.
  ssize_t const n = conn_->recv_n(buf, bytes);
  if (n != static_cast<ssize_t>(bytes)) {
    ACE_ERROR((LM_ERROR, "Failed to recv read remote disk data. bytes: %d, expected: %u, errno: %d\n",
               static_cast<int>(n), bytes, conn_->error()));
    drop_i();
    return -1;
  }
  return n;
}

// Writes the whole range in one request or fails, with no splitting as in read_disk, and returns
// length itself on success. The checks and the reopen run in the same order as in read_disk.
ssize_t FusionCompute_SOCK_Client::write_disk(const void* buf, uint64_t offset, uint64_t length)
{
  QORV_CHECK_NULL(buf, -1);
  QORV_CHECK_NULL(sess_, -1);
  if (length > 0 && reopen_ && !reopen_i())
    return -1;
  if (length == 0)
    return 0;
  if (!connected_i("write data to"))
    return -1;
  if (!disk_open_) {
    ACE_ERROR((LM_ERROR, "Failed to write data to remote disk: no disk is open.\n"));
    return -1;
  }
  if (length > std::numeric_limits<uint32_t>::max()) {
    // Cutting the count would write the data at the wrong place on the next request.
    ACE_ERROR((LM_ERROR,
               "Failed to write data to remote disk, offset: %Q, length: %Q: longer than one "
               "request can carry.\n",
               static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length)));
    return -1;
  }

  Write_Disk_Req req(disk_handle_, offset, static_cast<uint32_t>(length));
  // Header and caller data go out as one gathered send, so the data follows its header directly on
  // the stream.
  iovec const iov[2] = {{req.data(), req.length()},
                        {const_cast<void*>(buf), static_cast<size_t>(length)}};
  // Example: a 64 KiB write behind a header of h bytes must send h + 65536 bytes; any shorter send
  // counts as a transport failure.
  ssize_t const total = static_cast<ssize_t>(req.length() + length);
  int result = RES_SUCCESS;
  bool in_step = true;
  Try const t = retry_i(
      [&] {
        ssize_t n = conn_->sendv_n(iov, 2);
        if (n != total) {
          errno = conn_->error();
          ACE_ERROR((LM_ERROR,
                     "Failed to send block data to FusionCompute. r: %b, req.length: %d, length: "
                     "%Q, error: %d, %m\n",
                     n, static_cast<int>(req.length()), static_cast<ACE_UINT64>(length),
                     conn_->error()));
          in_step = false;
          return Try::FAILED;
        }
        // Each attempt resends header and data whole and reads a fresh reply of exactly its
        // expected length.
        Write_Disk_Resp rep;
        size_t const expected = rep.expected_length();
        n = conn_->recv_n(rep.data(), expected);
        // The reply's own header and data lengths must also add up to what was read.
        if (n != static_cast<ssize_t>(expected) ||
            static_cast<size_t>(n) != rep.header_length() + rep.data_length()) {
          ACE_ERROR((LM_ERROR, "Failed to receive the result of writing disk.\n"));
          in_step = false;
          return Try::FAILED;
        }
        if (!fits_i(rep, req)) {
          in_step = false;
          return Try::FAILED;
        }
        result = rep.result();
        if (result == RES_SUCCESS)
          return Try::DONE;
        // Only a write-failed result is retried; the stream stays in step after any result.
        if (result == RES_WRITE_FAILED)
          return Try::AGAIN;
        ACE_ERROR((LM_ERROR, "Failed to write data to remote disk, error: %d\n", result));
        return Try::FAILED;
      },
      [&](unsigned int pause) {
        ACE_ERROR((LM_ERROR,
                   "Failed to write data to remote disk, offset: %Q, length: %Q. Try again after "
                   "%d seconds.\n",
                   static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(length),
                   static_cast<int>(pause)));
      });
  if (t == Try::DONE)
    return static_cast<ssize_t>(length);
  if (t == Try::AGAIN)
    ACE_ERROR((LM_ERROR, "Failed to write data to remote disk, error: %d\n", result));
  // Only transport failures and mismatched replies drop the connection; a refusing result keeps
  // both the connection and the disk.
  if (!in_step)
    drop_i();
  return -1;
}

} // namespace fusioncompute
