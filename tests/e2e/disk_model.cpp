#include "tests/e2e/disk_model.h"

#include <openssl/evp.h>

#include <algorithm>

namespace e2e {

bool Disk_Model::write(std::uint64_t offset, const std::string& bytes)
{
  if (offset > size_ || bytes.size() > size_ - offset)
    return false;
  std::uint64_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t index = at / BLOCK;
    const std::uint64_t in_block = at % BLOCK;
    const std::uint64_t n = std::min<std::uint64_t>(BLOCK - in_block, bytes.size() - done);
    const auto old = blocks_.find(index);
    auto block = std::make_shared<std::string>(old != blocks_.end() ? *old->second : std::string(BLOCK, '\0'));
    block->replace(in_block, n, bytes, done, n);
    blocks_[index] = std::move(block);
    done += n;
  }
  return true;
}

std::string Disk_Model::read(std::uint64_t offset, std::uint64_t length) const
{
  std::string out(length, '\0');
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t n = std::min<std::uint64_t>(BLOCK - at % BLOCK, length - done);
    const auto b = blocks_.find(at / BLOCK);
    if (b != blocks_.end())
      out.replace(done, n, *b->second, at % BLOCK, n);
    done += n;
  }
  return out;
}

std::string Disk_Model::sha256() const
{
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::string();
  const std::string zeros(BLOCK, '\0');
  for (std::uint64_t index = 0; index * BLOCK < size_; ++index) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size_ - index * BLOCK));
    const auto b = blocks_.find(index);
    if (EVP_DigestUpdate(ctx.get(), b != blocks_.end() ? b->second->data() : zeros.data(), n) != 1)
      return std::string();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return std::string();
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

} // namespace e2e
