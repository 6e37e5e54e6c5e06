/*
 * Serves the disk transfer protocol on one connection. run() reads a fixed header and its payload,
 * checks the magic and length, and dispatches to open_i, close_i, read_i or write_i. Each handler
 * checks its payload, records the request with the server, takes at most one fault from the shared
 * table and passes its result to reply_i. reply_i applies the fault, builds the header and
 * payload, and sends them with any file data through emit_i, or through drip_i for a drip fault.
 * Open files live in files_ under handles counted up from first_handle and are closed when the
 * session ends; a handler returning false ends run() and so the connection.
 */
#include "testbed/cna_server/cna_session.h"

#include "testbed/cna_server/cna_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace testbed::cna {
namespace {

// Returns a zero-filled reply payload with the result code in its first two bytes. Callers store
// later fields, such as a handle or byte count, over the zeros.
std::vector<unsigned char> result_payload(uint16_t result, size_t size)
{
  std::vector<unsigned char> p(size, 0);
  store16(p.data(), result);
  return p;
}

uint32_t drip_pause(const Fault& f)
{
  return f.value != 0 ? f.value : 100;
}

// An injected failure result: the request then has no effect.
bool injected_error(const std::optional<Fault>& f)
{
  // A result fault whose value is kSuccess is not an injected error, so the request runs normally.
  return f && f->kind == Fault_Kind::result && f->value != kSuccess;
}

// Fixed-width text fields need not end in a zero byte; strnlen stops at the first zero or at size.
std::string field_text(const unsigned char* p, size_t size)
{
  auto const* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, size));
}

} // namespace

// scratch_ has buffer_size bytes and is the buffer for each file piece this session moves.
Session::Session(Server& server, Channel& channel)
  : server_(server), channel_(channel), scratch_(server.options().buffer_size),
    next_handle_(server.options().first_handle)
{
}

Session::~Session()
{
  for (auto& f : files_)
    ::close(f.second.fd);
}

void Session::run()
{
  unsigned char head[kHeaderSize];
  // The length check below keeps data_length within this fixed buffer. The loop also checks for a
  // server stop between requests.
  unsigned char payload[kMaxPayload];
  while (!server_.stopping().load()) {
    if (!channel_.read_exact(head, sizeof head))
      return;
    Header const h = parse_header(head);
    if (h.magic != kMagic || h.data_length > kMaxPayload) {
      // The stream cannot be trusted any more: answer once and end.
      reply_i(h, result_payload(kOperationError, kPlainReplyPayload), std::nullopt);
      return;
    }
    if (!channel_.read_exact(payload, h.data_length))
      return;
    bool go_on = false;
    switch (h.operation) {
    case kOpOpen: go_on = open_i(h, payload); break;
    case kOpClose: go_on = close_i(h, payload); break;
    case kOpRead: go_on = read_i(h, payload); break;
    case kOpWrite: go_on = write_i(h, payload); break;
    default:
      // A write of zeros and unknown codes are not served; their payload was consumed.
      server_.record({h, 0, 0, 0, 0, std::string()});
      go_on = reply_i(h, result_payload(kOperationError, kPlainReplyPayload),
                      server_.faults().take(h.operation));
      break;
    }
    if (!go_on)
      return;
  }
}

// Example: "/disks//a.img" becomes root plus "/disks/a.img". "a/../b", or a name made only of
// slashes, gives an empty path, which open_file_i reports as kFileNotExist.
std::string Session::resolve_i(const std::string& name) const
{
  // Only names below the root: every component must be a plain name.
  std::string rel;
  std::istringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty())
      continue;
    if (part == "." || part == "..")
      return std::string();
    rel += "/" + part;
  }
  if (rel.empty())
    return std::string();
  return server_.options().root + rel;
}

bool Session::open_i(const Header& h, const unsigned char* payload)
{
  Request_Record rec{h, 0, 0, 0, 0, std::string()};
  // The fault is taken before the payload is checked, so a malformed open still counts towards
  // after and count.
  std::optional<Fault> const fault = server_.faults().take(kOpOpen);
  uint16_t result = kSuccess;
  Open_File file;
  if (h.data_length != kOpenPayload) {
    result = kOperationError;
  } else {
    rec.file = field_text(payload, kFileField);
    // The payload holds the file field, then the token field, then a 16-bit open flag; flag 1
    // opens read-write, and values above 1 are refused.
    rec.open_flag = load16(payload + kFileField + kTokenField);
    std::string const token = field_text(payload + kFileField, kTokenField);
    if (injected_error(fault))
      result = static_cast<uint16_t>(fault->value);
    else if (rec.open_flag > 1)
      result = kOpenFlagError;
    else
      result = server_.tokens().check(token, rec.file, rec.open_flag);
    // The file is opened only after the length, any injected fault, the flag and the token store
    // have all passed.
    if (result == kSuccess)
      result = open_file_i(resolve_i(rec.file), rec.open_flag == 1, file);
  }
  std::vector<unsigned char> reply = result_payload(result, kOpenReplyPayload);
  if (result == kSuccess) {
    // Handles count up within the session and are not reused in it. The handle goes right after
    // the two result bytes.
    rec.handle = next_handle_++;
    files_[rec.handle] = file;
    store32(reply.data() + 2, rec.handle);
  }
  server_.record(rec);
  return reply_i(h, std::move(reply), fault);
}

// Only regular files are served. The size is read once here, and later reads and writes are
// checked against that value.
uint16_t Session::open_file_i(const std::string& path, bool writable, Open_File& file)
{
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return kFileNotExist;
  file.writable = writable;
  file.size = static_cast<uint64_t>(st.st_size);
  file.fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (file.fd < 0)
    return errno == ENOENT ? kFileNotExist : kOperationError;
  return kSuccess;
}

bool Session::close_i(const Header& h, const unsigned char* payload)
{
  Request_Record rec{h, 0, 0, 0, 0, std::string()};
  std::optional<Fault> const fault = server_.faults().take(kOpClose);
  uint16_t result = kSuccess;
  if (h.data_length != kClosePayload) {
    result = kOperationError;
  } else {
    rec.handle = load32(payload);
    auto const it = files_.find(rec.handle);
    // An injected error takes priority over an unknown handle and leaves the file open.
    if (injected_error(fault)) {
      result = static_cast<uint16_t>(fault->value);
    } else if (it == files_.end()) {
      result = kHandleNotExist;
    } else {
      ::close(it->second.fd);
      files_.erase(it);
    }
  }
  server_.record(rec);
  return reply_i(h, result_payload(result, kPlainReplyPayload), fault);
}

// Unlike open and close, read takes its fault after recording and after the range checks, and any
// result fault replaces the result, even one of kSuccess. Example with size 100: offset 90 and
// count 20 give kReadOutOfBoundary, while offset 100 and count 0 pass and send no data. The
// subtraction cannot wrap because offset was checked first.
bool Session::read_i(const Header& h, const unsigned char* payload)
{
  Request_Record rec{h, 0, 0, 0, 0, std::string()};
  uint16_t result = kSuccess;
  const Open_File* file = nullptr;
  if (h.data_length != kRangePayload) {
    result = kOperationError;
  } else {
    rec.handle = load32(payload);
    rec.offset = load64(payload + 4);
    rec.count = load32(payload + 12);
    auto const it = files_.find(rec.handle);
    if (it == files_.end())
      result = kHandleNotExist;
    else if (rec.offset > it->second.size)
      result = kOffsetOutOfBoundary;
    else if (rec.count > it->second.size - rec.offset)
      result = kReadOutOfBoundary;
    else
      file = &it->second;
  }
  server_.record(rec);
  std::optional<Fault> const fault = server_.faults().take(kOpRead);
  if (fault && fault->kind == Fault_Kind::result)
    result = static_cast<uint16_t>(fault->value);
  std::vector<unsigned char> reply = result_payload(result, kReadReplyPayload);
  // file is null whenever a check failed, so a kSuccess result fault on a refused read still gets
  // a reply with no data.
  if (result != kSuccess || file == nullptr)
    return reply_i(h, std::move(reply), fault);
  store32(reply.data() + 2, rec.count);
  // The count follows the result code, and the data comes straight from the file after the
  // payload.
  return reply_i(h, std::move(reply), fault, file->fd, rec.offset, rec.count);
}

// The request is recorded before its data is read, so a test can see a write that then stalls.
bool Session::write_i(const Header& h, const unsigned char* payload)
{
  Request_Record rec{h, 0, 0, 0, 0, std::string()};
  if (h.data_length != kRangePayload) {
    server_.record(rec);
    return reply_i(h, result_payload(kOperationError, kPlainReplyPayload), std::nullopt);
  }
  rec.handle = load32(payload);
  rec.offset = load64(payload + 4);
  rec.count = load32(payload + 12);
  server_.record(rec);
  std::optional<Fault> const fault = server_.faults().take(kOpWrite);
  if (fault && fault->kind == Fault_Kind::stall) {
    // Before the data: the writer's send fills the socket and has to time out.
    channel_.wait_closed(server_.stopping());
    return false;
  }
  uint16_t result = kSuccess;
  auto const it = files_.find(rec.handle);
  if (injected_error(fault))
    result = static_cast<uint16_t>(fault->value);
  else if (it == files_.end())
    result = kHandleNotExist;
  else if (!it->second.writable)
    result = kOpenFlagError;
  else if (rec.offset > it->second.size || rec.count > it->second.size - rec.offset)
    result = kWriteOutOfBoundary;
  // The data is consumed in one of three ways. Drip reads it slowly and stores it only if every
  // check passed, passing fd -1 otherwise. A refused write is read and dropped. An accepted write
  // is stored piece by piece. Each path reads all count bytes before replying, so the stream stays
  // aligned.
  if (fault && fault->kind == Fault_Kind::drip) {
    if (!trickle_in_i(rec.count, result == kSuccess ? it->second.fd : -1, rec.offset,
                      drip_pause(*fault), result))
      return false;
  } else if (result != kSuccess) {
    if (!channel_.discard(rec.count, scratch_))
      return false;
  } else {
    uint64_t left = rec.count;
    uint64_t off = rec.offset;
    while (left > 0) {
      size_t const n = static_cast<size_t>(std::min<uint64_t>(left, scratch_.size()));
      if (!channel_.read_exact(scratch_.data(), n))
        return false;
      // After a failed store the rest of the data is still read but not stored, and the reply says
      // kWriteFailed.
      if (result == kSuccess && !store_i(it->second.fd, scratch_.data(), n, off))
        result = kWriteFailed;
      left -= n;
      off += n;
    }
  }
  return reply_i(h, result_payload(result, kPlainReplyPayload), fault);
}

// The reply echoes the request's operation and sequence, with version and crc 0. A result fault
// overwrites the code and drops the data unless its value is kSuccess. oversized raises a read's
// announced count and sends zero padding, or lengthens the payload for other operations. stall
// never replies, and every path that returns false ends the session.
bool Session::reply_i(const Header& request, std::vector<unsigned char> payload,
                      const std::optional<Fault>& fault, int data_fd, uint64_t data_off,
                      uint64_t data_len)
{
  Header h;
  h.magic = kMagic;
  h.version = 0;
  h.operation = request.operation;
  h.sequence = request.sequence;
  h.crc = 0;
  uint64_t pad = 0;
  Fault_Kind const kind = fault ? fault->kind : Fault_Kind::result;
  if (fault) {
    switch (kind) {
    case Fault_Kind::result:
      store16(payload.data(), static_cast<uint16_t>(fault->value));
      if (fault->value != kSuccess)
        data_len = 0;
      break;
    case Fault_Kind::oversized: {
      uint32_t const extra = fault->value != 0 ? fault->value : 4;
      if (request.operation == kOpRead && data_fd >= 0) {
        store32(payload.data() + 2, static_cast<uint32_t>(data_len + extra));
        pad = extra;
      } else {
        payload.resize(payload.size() + extra, 0);
      }
      break;
    }
    case Fault_Kind::delay: pause_i(fault->value); break;
    case Fault_Kind::stall: channel_.wait_closed(server_.stopping()); return false;
    case Fault_Kind::bad_magic: h.magic = 0x3636; break;
    case Fault_Kind::bad_operation: h.operation = static_cast<uint16_t>(request.operation + 10); break;
    case Fault_Kind::result_with_data:
      store16(payload.data(), static_cast<uint16_t>(fault->value));
      break;
    case Fault_Kind::no_data:
      if (request.operation == kOpRead) {
        store32(payload.data() + 2, 0);
        data_len = 0;
      }
      break;
    case Fault_Kind::short_reply:
    case Fault_Kind::close:
    case Fault_Kind::drip: break;
    }
  }
  h.data_length = static_cast<uint32_t>(payload.size());
  std::vector<unsigned char> head(kHeaderSize + payload.size());
  write_header(head.data(), h);
  std::copy(payload.begin(), payload.end(), head.begin() + kHeaderSize);
  if (kind == Fault_Kind::drip && fault)
    return drip_i(head, data_fd, data_off, data_len, drip_pause(*fault));
  uint64_t const total = head.size() + data_len + pad;
  bool const cut = fault && (kind == Fault_Kind::short_reply || kind == Fault_Kind::close);
  // A cut read reply keeps its header and loses half of its data.
  uint64_t const limit = !cut ? total : data_len > 0 ? head.size() + data_len / 2 : total / 2;
  if (!emit_i(head, data_fd, data_off, data_len, pad, limit) || !channel_.flush())
    return false;
  // short_reply leaves the socket open and silent until the peer closes, while close aborts
  // without a TLS close message.
  if (cut) {
    if (kind == Fault_Kind::short_reply)
      channel_.wait_closed(server_.stopping());
    else
      channel_.abort();
    return false;
  }
  // A reply with a wrong magic is still sent in full, but then ends the session.
  return h.magic == kMagic;
}

// Sends the reply in three parts: head, file data, then zero padding. Each part is cut so the
// whole stops at limit. Example: head 30, data 100, pad 4 and limit 80 send 30 head bytes, 50 file
// bytes and no padding.
bool Session::emit_i(const std::vector<unsigned char>& head, int data_fd, uint64_t data_off,
                     uint64_t data_len, uint64_t pad_len, uint64_t limit)
{
  size_t const head_part = static_cast<size_t>(std::min<uint64_t>(head.size(), limit));
  if (!channel_.write_all(head.data(), head_part))
    return false;
  limit -= head_part;
  uint64_t const file_part = std::min(data_len, limit);
  if (file_part > 0 && !channel_.send_file(data_fd, data_off, file_part, scratch_))
    return false;
  limit -= file_part;
  uint64_t pad_part = std::min(pad_len, limit);
  // Only the first min(pad, scratch size) bytes are zeroed, which is all that the loop sends from.
  std::fill(scratch_.begin(), scratch_.begin() + std::min<uint64_t>(pad_part, scratch_.size()), 0);
  while (pad_part > 0) {
    size_t const n = static_cast<size_t>(std::min<uint64_t>(pad_part, scratch_.size()));
    if (!channel_.write_all(scratch_.data(), n))
      return false;
    pad_part -= n;
  }
  return true;
}

// Reads the whole file range into memory, then sends head and data one byte at a time, pausing and
// flushing each byte. The peer sees steady progress, and a stop request ends the loop between
// bytes.
bool Session::drip_i(const std::vector<unsigned char>& head, int data_fd, uint64_t data_off,
                     uint64_t data_len, uint32_t ms)
{
  std::vector<unsigned char> all(head);
  all.resize(head.size() + data_len);
  if (data_len > 0 &&
      ::pread(data_fd, all.data() + head.size(), data_len, static_cast<off_t>(data_off)) !=
          static_cast<ssize_t>(data_len))
    return false;
  for (unsigned char b : all) {
    pause_i(ms);
    if (server_.stopping().load() || !channel_.write_all(&b, 1) || !channel_.flush())
      return false;
  }
  return true;
}

bool Session::store_i(int fd, const unsigned char* data, size_t n, uint64_t off)
{
  // Zeros become a hole, as on a thin file system: a restore that clears a disk's unused
  // ranges keeps the test's disk files sparse. The bytes read back are the same.
  bool const zeros = n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
  if (zeros && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                           static_cast<off_t>(n)) == 0)
    return true;
  return ::pwrite(fd, data, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// Reads n bytes in pieces of at most 16 KiB, pausing ms before each. result is updated in place,
// and fd -1 means the bytes are read and dropped.
bool Session::trickle_in_i(uint64_t n, int fd, uint64_t off, uint32_t ms, uint16_t& result)
{
  constexpr size_t kPiece = 16 * 1024;
  while (n > 0) {
    pause_i(ms);
    size_t const piece = static_cast<size_t>(std::min<uint64_t>({n, kPiece, scratch_.size()}));
    if (server_.stopping().load() || !channel_.read_exact(scratch_.data(), piece))
      return false;
    if (fd >= 0 && result == kSuccess &&
        ::pwrite(fd, scratch_.data(), piece, static_cast<off_t>(off)) !=
            static_cast<ssize_t>(piece))
      result = kWriteFailed;
    n -= piece;
    off += piece;
  }
  return true;
}

// Sleeps in 5 ms steps, so a stop request cuts the pause short; 0 ms returns at once.
void Session::pause_i(uint32_t ms)
{
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!server_.stopping().load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace testbed::cna
