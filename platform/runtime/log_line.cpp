/*
 * Escapes log record text so that each record stays on its own line. It also routes ACE's records
 * through a back end that installs itself for its lifetime. Line_Log_Backend escapes each record
 * and then writes it whole under a mutex.
 */
#include "platform/runtime/log_line.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

std::string log_line_text(const char* text)
{
  std::string out;
  if (text == nullptr)
    return out;
  const std::size_t n = std::strlen(text);
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Example: "a\nb\n" becomes "a\n  b\n". The inner break gets two blanks and the final one gets
    // none, while "a\n b" keeps its own indent.
    if (c == '\n') {
      out += '\n';
      const bool last = i + 1 == n;
      const bool indented = !last && (text[i + 1] == ' ' || text[i + 1] == '\t');
      if (!last && !indented)
        out += "  ";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Installed_Log_Backend::Installed_Log_Backend()
{
  ACE_Log_Msg* const log = ACE_Log_Msg::instance();
  // The flags are saved before CUSTOM is set and STDERR is cleared, so the destructor can give
  // them back.
  saved_flags_ = log->flags();
  saved_backend_ = ACE_Log_Msg::msg_backend(this);
  log->set_flags(ACE_Log_Msg::CUSTOM);
  log->clr_flags(ACE_Log_Msg::STDERR);
}

Installed_Log_Backend::~Installed_Log_Backend()
{
  ACE_Log_Msg* const log = ACE_Log_Msg::instance();
  // CUSTOM is cleared first and the saved flags are then ORed back in, so STDERR returns if it was
  // set before.
  log->clr_flags(ACE_Log_Msg::CUSTOM);
  log->set_flags(saved_flags_);
  ACE_Log_Msg::msg_backend(saved_backend_);
}

ssize_t Installed_Log_Backend::write_whole(int fd, const std::string& text)
{
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // EINTR retries. A zero-byte or failed write gives up with -1, so a stuck descriptor cannot
    // loop forever.
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return -1;
    done += static_cast<std::size_t>(w);
  }
  return static_cast<ssize_t>(text.size());
}

ssize_t Line_Log_Backend::log(ACE_Log_Record& record)
{
  const std::string line = log_line_text(record.msg_data());
  // The text is built before the lock is taken, so only the write itself is serialised.
  std::lock_guard<std::mutex> guard(lock_);
  return write_whole(fd_, line);
}
