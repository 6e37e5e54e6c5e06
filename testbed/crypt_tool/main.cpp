// fc_encrypt: turns a password read from standard input into the stored form the agent keeps in
// a VRM account (or back, with --decrypt). The key is FC_VRM_PASSWORD_KEY, else the built-in one.
#include "platform/security/crypt_string.h"

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
  static const char usage[] = "usage: fc_encrypt [--decrypt] < text\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << usage;
    return 0;
  }
  bool const decrypt = argc == 2 && std::strcmp(argv[1], "--decrypt") == 0;
  if (argc > 2 || (argc == 2 && !decrypt)) {
    std::cerr << usage;
    return 2;
  }
  qorv::Secure_String text;
  std::getline(std::cin, text);
  qorv::Secure_String const key = vrm_password_key("K#W!M@P$R^L%Z&4179");
  qorv::Secure_String const out = decrypt ? decrypt_string(text, key.c_str(), key.size())
                                          : encrypt_string(text, key.c_str(), key.size());
  if (out.empty() && !(decrypt && text.empty()))
    return 1;
  std::cout << out << "\n";
  return 0;
}
