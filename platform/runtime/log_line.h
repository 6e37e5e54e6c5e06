#pragma once
// Log records written as lines, safe from the values they carry. A host name, a VM name or an
// answer from a peer may hold CR, LF or terminal escapes; written raw they would rewrite a line
// on a terminal or forge a record of their own.
#include <ace/Log_Msg_Backend.h>

#include <mutex>
#include <string>

// The text of one record made safe for a line-oriented log: CR becomes "\r" and every other
// control character but LF and TAB "\xNN" (a backslash stays as it is, so escaping twice
// changes nothing). A line break inside the record survives only as a continuation line that
// starts with blanks: the record's own multi-line texts are indented already, any other line
// gets two blanks, so no record can start a line of its own. The final newline is kept.
std::string log_line_text(const char* text);

// A log back end that installs itself as the process's for its lifetime: the constructor makes
// ACE send every record to log() instead of its plain standard-error output, the destructor puts
// the previous back end and flags back.
class Installed_Log_Backend : public ACE_Log_Msg_Backend {
public:
  Installed_Log_Backend();
  ~Installed_Log_Backend() override;
  Installed_Log_Backend(const Installed_Log_Backend&) = delete;
  Installed_Log_Backend& operator=(const Installed_Log_Backend&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }

protected:
  // Writes all of `text` to `fd`: its size, or -1 when the descriptor takes no more (the record
  // is lost; the program goes on).
  static ssize_t write_whole(int fd, const std::string& text);

private:
  ACE_Log_Msg_Backend* saved_backend_;
  unsigned long saved_flags_;
};

// Writes every record, made safe as above, to a descriptor.
class Line_Log_Backend : public Installed_Log_Backend {
public:
  explicit Line_Log_Backend(int fd) : fd_(fd) {}
  ssize_t log(ACE_Log_Record& record) override;

private:
  std::mutex lock_;  // one record's text goes out whole
  int fd_;
};
