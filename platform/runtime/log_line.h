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

// Installs itself as the process's log back end and writes every record, made safe as above,
// to a descriptor instead of ACE's plain standard-error output; the destructor puts the
// previous back end and flags back.
class Line_Log_Backend : public ACE_Log_Msg_Backend {
public:
  explicit Line_Log_Backend(int fd);
  ~Line_Log_Backend() override;
  Line_Log_Backend(const Line_Log_Backend&) = delete;
  Line_Log_Backend& operator=(const Line_Log_Backend&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override;

private:
  std::mutex lock_;  // one record's text goes out whole
  int fd_;
  ACE_Log_Msg_Backend* saved_backend_;
  unsigned long saved_flags_;
};
