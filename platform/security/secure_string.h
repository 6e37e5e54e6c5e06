#pragma once
// The runtime's secure string: a standard string over secure_allocator, so every heap block it
// gives back is wiped, and which also wipes its inline buffer when released. A short text lives
// inside the string object and never reaches the allocator; without the destructor below it
// would stay in memory after release.
#include "platform/security/secure_allocator.h"
#include "platform/security/secure_memset.h"

#include <string>

namespace qorv {

using Secure_Basic_String = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

class Secure_String : public Secure_Basic_String {
public:
  using Secure_Basic_String::Secure_Basic_String;
  Secure_String() = default;
  Secure_String(const Secure_String&) = default;
  Secure_String(Secure_String&&) = default;  // the source's bytes are wiped when it is released
  Secure_String& operator=(const Secure_String&) = default;
  Secure_String& operator=(Secure_String&&) = default;
  ~Secure_String() { wipe(); }

  // Wipes every byte the string holds or held in place and leaves it empty.
  void wipe() noexcept
  {
    secure_memset(&(*this)[0], 0, capacity());
    clear();
    shrink_to_fit();  // a heap block goes back through the allocator, wiped
    // Now in the inline buffer (terminator included), where a shorter earlier text may linger.
    secure_memset(&(*this)[0], 0, capacity() + 1);
  }
};

} // namespace qorv
