/*
 * Reads libcurl's default CA file once per process into OpenSSL objects: curl_default_cainfo finds
 * the path, read_bundle parses the PEM from memory, and default_ca_bundle guards the read with
 * call_once, so concurrent first calls wait for a single read. The bundle holds its own reference
 * on each certificate and CRL and releases them when it is destroyed at process exit.
 */
#include "platform/http/ca_bundle.h"

#include "platform/http/regular_file.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Info_Stack_Free {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

std::string curl_default_cainfo()
{
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  char* path = nullptr;
  if (!h || curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr)
    return std::string();
  return path;
}

// Reads the file as OpenSSL's X509_STORE_load_file would (certificates and CRLs of a PEM file).
void read_bundle(CA_Bundle& b)
{
  b.path = curl_default_cainfo();
  if (b.path.empty())
    return;
  // Read without fopen: a FIFO or a device at that path would hold the first session for ever.
  std::string pem;
  std::string why;
  // BIO_new_mem_buf takes an int length, hence the INT_MAX limit; a failed read leaves loaded
  // false.
  if (!read_regular_file(b.path, pem, why) || pem.size() > static_cast<std::size_t>(INT_MAX))
    return;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    return;
  }
  std::unique_ptr<STACK_OF(X509_INFO), Info_Stack_Free> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  // Clears the queue so that parse errors are not seen by later OpenSSL calls on this thread.
  ERR_clear_error();
  if (!infos)
    return;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // up_ref gives the bundle its own reference, so pop_free of infos drops only the stack's; an
    // entry whose up_ref fails is left out.
    if (info->x509 != nullptr && X509_up_ref(info->x509) == 1)
      b.certs.push_back(info->x509);
    if (info->crl != nullptr && X509_CRL_up_ref(info->crl) == 1)
      b.crls.push_back(info->crl);
  }
  b.loaded = !b.certs.empty();
}

} // namespace

CA_Bundle::~CA_Bundle()
{
  for (X509* x : certs)
    X509_free(x);
  for (X509_CRL* c : crls)
    X509_CRL_free(c);
}

const CA_Bundle& default_ca_bundle()
{
  static CA_Bundle bundle;
  static std::once_flag once;
  std::call_once(once, [] { read_bundle(bundle); });
  return bundle;
}
