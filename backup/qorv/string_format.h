#pragma once
// printf-style formatting: into a std::string that grows as needed (string_sprintf,
// string_vsprintf), into an object with an inline buffer that moves to the heap only when the text
// does not fit (snprintf_t), and local time into a fixed buffer (POSIX_Time_Format).
//
// Formatting calls the C library's vsnprintf directly: ACE_OS::vsnprintf reports a formatter
// failure (-1) as "one byte too small", which would make the growing loops below grow forever.
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <type_traits>

// Formats into s, after its contents when append is set; returns the new size of s, or the
// formatter's negative result, in which case s holds its previous contents again (append) or is
// empty (no append). On success s holds exactly the text: no terminator or spare room.
int string_vsprintf(std::string& s, const char* format, va_list args, bool append);

// Replaces the contents of s; returns what string_vsprintf returns.
int string_sprintf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The formatted text (empty when the formatter fails).
std::string string_sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A formatted text held in an inline buffer of N bytes while it fits in N - 1 characters, else in
// a heap block of the size needed, so it is never cut short; when that block cannot be had the
// text is the inline buffer's truncated one and length() is 0.
template <std::size_t N, class Char = char>
class snprintf_t {
  static_assert(std::is_same_v<Char, char>, "char texts only");
  static_assert(N > 0, "room for the terminator");

public:
  // The formatting members take const char*, not const Char*: a format attribute needs a
  // parameter that is a string type before instantiation (Char is always char).
  snprintf_t() { buf_[0] = '\0'; }
  explicit snprintf_t(const char* format, ...) __attribute__((format(printf, 2, 3)))
  {
    buf_[0] = '\0';
    va_list args;
    va_start(args, format);
    vset(format, args);
    va_end(args);
  }
  ~snprintf_t() { ACE_OS::free(ptr_); }
  // Owns its heap block: a copy would free it twice.
  snprintf_t(const snprintf_t&) = delete;
  snprintf_t& operator=(const snprintf_t&) = delete;

  int set(const char* format, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list args;
    va_start(args, format);
    const int n = vset(format, args);
    va_end(args);
    return n;
  }

  int vset(const Char* format, va_list args)
  {
    for (;;) {
      Char* const target = ptr_ != nullptr ? ptr_ : buf_;
      const std::size_t capacity = ptr_ != nullptr ? size_ : N;
      va_list copy;
      va_copy(copy, args);
      len_ = std::vsnprintf(target, capacity, format, copy);
      va_end(copy);
      if (len_ < 0) {
        target[0] = '\0';  // no half-written text behind a failure
        return len_;
      }
      if (static_cast<std::size_t>(len_) < capacity)
        return len_;
      void* const grown = ACE_OS::realloc(ptr_, static_cast<std::size_t>(len_) + 1);
      if (grown == nullptr) {
        len_ = 0;
        return -1;
      }
      ptr_ = static_cast<Char*>(grown);
      size_ = static_cast<std::size_t>(len_) + 1;
    }
  }

  const Char* c_str() const { return ptr_ != nullptr ? ptr_ : buf_; }
  const Char* data() const { return c_str(); }
  int length() const { return len_; }

private:
  Char buf_[N];
  int len_ = 0;
  Char* ptr_ = nullptr;
  std::size_t size_ = 0;
};

// time formatted by strftime into N bytes, in local time (Local) or UTC; the empty text when the
// format is null, the time does not convert or the text would not fit.
template <std::size_t N, bool Local = true>
class POSIX_Time_Format {
  static_assert(N > 0, "room for the terminator");

public:
  POSIX_Time_Format(std::time_t time, const char* format)
  {
    buf_[0] = '\0';
    std::tm tm{};
    if (format == nullptr)
      return;
    if ((Local ? ACE_OS::localtime_r(&time, &tm) : ACE_OS::gmtime_r(&time, &tm)) == nullptr)
      return;
    if (ACE_OS::strftime(buf_, N, format, &tm) == 0)
      buf_[0] = '\0';
  }

  const char* c_str() const { return buf_; }
  std::size_t length() const { return std::char_traits<char>::length(buf_); }

private:
  char buf_[N];
};
