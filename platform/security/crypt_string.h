#pragma once
// Symmetric encryption of short secrets kept in settings (the stored VRM password). The text form
// is base64 of: format byte 1, 16-byte salt, 12-byte IV, AES-256-GCM ciphertext, 16-byte tag;
// the AES key is PBKDF2-HMAC-SHA256 of the given key and the salt (20000 rounds). The tag makes
// a wrong key or a damaged text fail instead of yielding garbage.
#include "platform/security/secure_string.h"

#include <cstddef>

// The plain text, or an empty string when the text does not decrypt with the key (logged, without
// the secret).
qorv::Secure_String decrypt_string(const qorv::Secure_String& cipher, const char* key, std::size_t key_len);

// The text form of plain under the key (a fresh salt and IV each time); empty on failure.
qorv::Secure_String encrypt_string(const qorv::Secure_String& plain, const char* key, std::size_t key_len);

// The key that decrypts stored VRM passwords: the setting FC_VRM_PASSWORD_KEY when it is set and
// not empty, else the built-in key the caller passes (with a warning, once per process).
qorv::Secure_String vrm_password_key(const char* builtin_key);
