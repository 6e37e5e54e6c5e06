/*
 * Encodes a log record as lines marked with its priority, and parses such a line back. The decoder
 * takes any line that does not carry a known ACE priority as plain LM_INFO text.
 */
#include "platform/servant/servant_log.h"

namespace {

const char MARK_START = '\x01';
const char MARK_END = '\x02';

bool known_priority(unsigned long p)
{
  switch (p) {
  case LM_SHUTDOWN:
  case LM_TRACE:
  case LM_DEBUG:
  case LM_INFO:
  case LM_NOTICE:
  case LM_WARNING:
  case LM_STARTUP:
  case LM_ERROR:
  case LM_CRITICAL:
  case LM_ALERT:
  case LM_EMERGENCY:
    return true;
  default:
    return false;
  }
}

} // namespace

std::string encode_servant_log_record(ACE_Log_Priority priority, const std::string& text)
{
  const std::string mark = MARK_START + std::to_string(static_cast<unsigned long>(priority)) + MARK_END;
  std::string out;
  std::size_t start = 0;
  // Every line gets its own mark. A final '\n' adds no empty line, and an empty text gives no
  // output. Example: "a\nb\n" becomes two marked lines.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size();
    out += mark;
    out.append(text, start, nl - start);
    out += '\n';
    start = nl + 1;
  }
  return out;
}

void decode_servant_log_line(const std::string& line, ACE_Log_Priority& priority,
                             std::string& text)
{
  priority = LM_INFO;
  if (line.size() >= 3 && line[0] == MARK_START) {
    const std::size_t end = line.find(MARK_END, 1);
    // There must be 1 to 10 digits between the marks. A non-digit or a priority outside the list
    // leaves the whole line, marks included, as the text.
    if (end != std::string::npos && end > 1 && end <= 11) {
      unsigned long p = 0;
      bool digits = true;
      for (std::size_t i = 1; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          digits = false;
          break;
        }
        p = p * 10 + static_cast<unsigned long>(line[i] - '0');
      }
      if (digits && known_priority(p)) {
        priority = static_cast<ACE_Log_Priority>(p);
        text = line.substr(end + 1);
        return;
      }
    }
  }
  text = line;
}
