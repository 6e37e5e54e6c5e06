// The system CA bundle read once per process must hold what OpenSSL itself reads from that file:
// a certificate missed here would no longer be trusted by any session.
#include "platform/http/ca_bundle.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CA_Bundle, holds_every_certificate_openssl_reads_from_curls_default_file)
{
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const CA_Bundle& b = default_ca_bundle();
  if (b.path.empty())
    GTEST_SKIP() << "libcurl names no default CA bundle";
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_TRUE(store);
  if (X509_STORE_load_file(store.get(), b.path.c_str()) != 1) {
    EXPECT_FALSE(b.loaded);  // unreadable: libcurl is left to read (and refuse) it itself
    GTEST_SKIP() << b.path << " cannot be read";
  }
  ASSERT_TRUE(b.loaded);
  std::size_t certs = 0;
  std::size_t crls = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    const X509_LOOKUP_TYPE t = X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i));
    certs += t == X509_LU_X509;
    crls += t == X509_LU_CRL;
  }
  // The store drops duplicates; the bundle keeps the file's order and every entry.
  EXPECT_GE(b.certs.size(), certs);
  EXPECT_GT(certs, 0u);
  EXPECT_EQ(b.crls.size(), crls);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> ours(X509_STORE_new(), &X509_STORE_free);
  for (X509* x : b.certs)
    X509_STORE_add_cert(ours.get(), x);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(ours.get())), static_cast<int>(certs));
  EXPECT_EQ(&default_ca_bundle(), &b);
}

} // namespace
