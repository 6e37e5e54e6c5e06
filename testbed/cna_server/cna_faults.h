#pragma once
// Faults the server injects into its replies, chosen per request by operation. A fault skips
// `after` matching requests, then hits the next `count` of them (0: every one from then on).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testbed::cna {

enum class Fault_Kind {
  result,        // answer with the result code `value` (no read data unless it is 0)
  short_reply,   // send the first half of the reply, then nothing more (connection stays)
  oversized,     // announce `value` (default 4) bytes more than the reply should carry, send them
  delay,         // wait `value` milliseconds before replying
  stall,         // read nothing more and never reply (a write's data is not read either)
  close,         // send the first half of the reply, then close the connection
  bad_magic,     // reply with a wrong magic
  bad_operation, // reply with another operation code
  result_with_data, // answer a read with the result code `value` and still send its data
  no_data,       // answer a read with success and a byte count of 0, sending no data
  drip,          // send the reply one byte every `value` ms (default 100), and read a write's
                 // data 16 KiB every `value` ms: never idle long, never done
};

struct Fault {
  uint16_t operation = 0;  // 0: any
  Fault_Kind kind = Fault_Kind::result;
  uint32_t value = 0;
  uint32_t after = 0;
  uint32_t count = 1;
};

// "op=read,kind=result,value=8,after=0,count=1"; op is open, close, read, write or any; kind
// is one of the names above, with short and close for short_reply and close.
std::optional<Fault> parse_fault(const std::string& text, std::string& error);

class Fault_Table {
public:
  void add(const Fault& f);
  void clear();
  // The fault that hits this request, consuming one use of it.
  std::optional<Fault> take(uint16_t operation);

private:
  struct Entry {
    Fault fault;
    uint32_t seen = 0;
  };
  std::mutex lock_;  // guards entries_
  std::vector<Entry> entries_;
};

} // namespace testbed::cna
