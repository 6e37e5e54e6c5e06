/*
 * Encrypts and decrypts short secrets with AES-256-GCM under a key stretched by PBKDF2, and picks
 * the key that stored VRM passwords use. encrypt_string lays out the format byte, salt, IV,
 * ciphertext and tag in one buffer, then base64-encodes it. decrypt_string base64-decodes the
 * text, checks its length and format byte, and reads the same fields at the same offsets. Both
 * derive the AES key from the salt in the buffer and wipe it on every path. Both log a failure and
 * return an empty string.
 */
#include "platform/security/crypt_string.h"

#include <ace/Log_Msg.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned char kFormat = 1;
constexpr std::size_t kSalt = 16;
constexpr std::size_t kIv = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kKey = 32;
constexpr int kRounds = 20000;

struct Ctx_Free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx_Ptr = std::unique_ptr<EVP_CIPHER_CTX, Ctx_Free>;

// A null key fails; the output always has kKey bytes.
bool derive_key(const char* key, std::size_t key_len, const unsigned char* salt, unsigned char* out)
{
  return key != nullptr &&
         PKCS5_PBKDF2_HMAC(key, static_cast<int>(key_len), salt, kSalt, kRounds, EVP_sha256(), kKey, out) == 1;
}

qorv::Secure_String base64_encode(const qorv::Secure_String& bin)
{
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, padding with '=', plus a terminating
  // NUL, hence the +1 that the resize drops. Example: a 50-byte buffer needs 4*17 = 68 characters
  // and 69 bytes of room.
  qorv::Secure_String out(4 * ((bin.size() + 2) / 3) + 1, '\0');
  int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bin.data()), static_cast<int>(bin.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool base64_decode(const qorv::Secure_String& text, qorv::Secure_String& bin)
{
  if (text.empty() || text.size() % 4 != 0)
    return false;
  // A non-zero multiple of 4 also keeps text[size-2] below within the text.
  qorv::Secure_String out(3 * text.size() / 4, '\0');
  int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0)
    return false;
  // EVP_DecodeBlock also counts the zero bytes that the '=' padding stands for, so each '='
  // removes one byte. Example: 68 characters ending in one '=' decode to n = 51, which is resized
  // to 50.
  std::size_t pad = 0;
  if (text[text.size() - 1] == '=')
    ++pad;
  if (text[text.size() - 2] == '=')
    ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  bin.swap(out);
  return true;
}

} // namespace

qorv::Secure_String encrypt_string(const qorv::Secure_String& plain, const char* key, std::size_t key_len)
{
  // Example: a 5-byte plain text gives 1 + 16 + 12 + 5 + 16 = 50 bytes.
  qorv::Secure_String bin(1 + kSalt + kIv + plain.size() + kTag, '\0');
  auto* const b = reinterpret_cast<unsigned char*>(&bin[0]);
  b[0] = kFormat;
  unsigned char* const salt = b + 1;
  unsigned char* const iv = salt + kSalt;
  unsigned char* const ct = iv + kIv;
  unsigned char aes_key[kKey];
  Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // Salt and IV sit next to each other, so one RAND_bytes call fills both. GCM writes as many
  // bytes as it reads, so the tag lands right after the ciphertext at ct + plain.size().
  bool const ok = RAND_bytes(salt, kSalt + kIv) == 1 && derive_key(key, key_len, salt, aes_key) && ctx &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + plain.size()) == 1;
  secure_memset(aes_key, 0, sizeof aes_key);
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to encrypt a string.\n"));
    return qorv::Secure_String();
  }
  return base64_encode(bin);
}

qorv::Secure_String decrypt_string(const qorv::Secure_String& cipher, const char* key, std::size_t key_len)
{
  qorv::Secure_String bin;
  if (!base64_decode(cipher, bin) || bin.size() < 1 + kSalt + kIv + kTag ||
      static_cast<unsigned char>(bin[0]) != kFormat) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt a string: it is not in the stored form.\n"));
    return qorv::Secure_String();
  }
  auto* const b = reinterpret_cast<unsigned char*>(&bin[0]);
  unsigned char* const salt = b + 1;
  unsigned char* const iv = salt + kSalt;
  unsigned char* const ct = iv + kIv;
  // The check above lets through at least 45 bytes, which is an empty plain text.
  std::size_t const ct_len = bin.size() - 1 - kSalt - kIv - kTag;
  qorv::Secure_String plain(ct_len + 1, '\0');
  unsigned char aes_key[kKey];
  Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The expected tag must be set before DecryptFinal_ex, the call that checks it; a mismatch makes
  // that call fail.
  bool const ok = derive_key(key, key_len, salt, aes_key) && ctx &&
                  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key, iv) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &len, ct,
                                    static_cast<int>(ct_len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, ct + ct_len) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]) + len, &fin) == 1;
  secure_memset(aes_key, 0, sizeof aes_key);
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt a string: wrong key or damaged text.\n"));
    return qorv::Secure_String();
  }
  plain.resize(static_cast<std::size_t>(len + fin));
  return plain;
}

qorv::Secure_String vrm_password_key(const char* builtin_key)
{
  const char* const setting = std::getenv("FC_VRM_PASSWORD_KEY");
  if (setting != nullptr && *setting != '\0')
    return qorv::Secure_String(setting);
  // The built-in key is the same on every installation: whoever reads a stored password can
  // decrypt it. Said once per process, so that the log is not flooded at every login.
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so across threads only the first caller logs.
  if (!warned.exchange(true))
    ACE_ERROR((LM_WARNING,
               "FC_VRM_PASSWORD_KEY is not set: stored VRM passwords are decrypted with the "
               "built-in key, which is the same on every installation.\n"));
  return qorv::Secure_String(builtin_key != nullptr ? builtin_key : "");
}
