/*
 * Builds a throwaway two-level set of certificates in memory. make_certificates generates two
 * P-256 keys and has make_cert produce a self-signed authority certificate, then a server
 * certificate signed with the authority's key. It turns both certificates and the server key into
 * PEM text through to_pem. Extensions go in through add_ext, which resolves key identifiers
 * against the signer passed in, and san_of turns the host list into subject alternative name text.
 * OpenSSL objects are held by the unique_ptr aliases, so early returns free them, and pem_to_der
 * turns a PEM certificate back into DER bytes.
 */
#include "testbed/cna_server/cna_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace testbed::cna {
namespace {

struct Free_Key { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct Free_X509 { void operator()(X509* x) const { X509_free(x); } };
struct Free_Bio { void operator()(BIO* b) const { BIO_free(b); } };
using Key_Ptr = std::unique_ptr<EVP_PKEY, Free_Key>;
using X509_Ptr = std::unique_ptr<X509, Free_X509>;
using Bio_Ptr = std::unique_ptr<BIO, Free_Bio>;

// Appends the text of the oldest queued OpenSSL error, if there is one, then empties this thread's
// error queue so a later failure does not report a stale entry.
std::string openssl_error(const char* what)
{
  std::string text = what;
  unsigned long const code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Builds one extension from its config-text value, such as "critical,CA:TRUE". The context names
// the issuer so that "keyid:always" can read the issuer's subject key identifier. X509_add_ext
// stores its own copy, so the extension is freed here whether or not adding succeeded.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr)
    return false;
  int const rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return rc == 1;
}

// Returns a signed certificate for key, or null if any step fails. With issuer null the
// certificate signs itself: signer is the new certificate, and issuer_key is then expected to be
// key. It is valid from one hour back, which allows for clock skew, for ten years.
X509_Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                   bool ca, const std::string& san)
{
  X509_Ptr cert(X509_new());
  if (!cert)
    return nullptr;
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return nullptr;
  // An ASN.1 INTEGER is signed, so clearing the top bit keeps the serial positive: a leading byte
  // 0xa3 becomes 0x23.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, the version that can carry extensions.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  // 3650 days times 86400 seconds is 315,360,000 seconds, about ten years.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn), -1, -1,
                                        0) == 1;
  X509* const signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!san.empty())
      ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // The authority's subject key identifier, added here, is what the server certificate's
  // "keyid:always" later copies. A self-signed certificate gets no authority key identifier.
  ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr)
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // X509_sign returns the signature length, which is positive on success.
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok)
    return nullptr;
  return cert;
}

std::string to_pem(X509* cert)
{
  Bio_Ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::string();
  char* data = nullptr;
  // BIO_get_mem_data points into the memory BIO's own buffer, so the bytes are copied into the
  // string before bio frees it.
  long const n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string to_pem(EVP_PKEY* key)
{
  Bio_Ptr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::string();
  char* data = nullptr;
  long const n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string san_of(const std::vector<std::string>& hosts)
{
  std::string san;
  for (const std::string& h : hosts) {
    unsigned char addr[16];
    bool const ip = inet_pton(AF_INET, h.c_str(), addr) == 1 ||
                    inet_pton(AF_INET6, h.c_str(), addr) == 1;
    if (!san.empty())
      san += ",";
    san += (ip ? "IP:" : "DNS:") + h;
  }
  return san;
}

} // namespace

// Both keys are made before any certificate is built. The common name is the first host, or
// "localhost" when there are none; cn points into hosts, which outlives the call. On a PEM
// failure, out may already hold some of the text.
bool make_certificates(const std::vector<std::string>& hosts, Certificates& out,
                       std::string& error)
{
  Key_Ptr ca_key(EVP_EC_gen("P-256"));
  Key_Ptr key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) {
    error = openssl_error("cannot make a key");
    return false;
  }
  X509_Ptr ca = make_cert(ca_key.get(), "CNA test authority", nullptr, ca_key.get(), true, "");
  if (!ca) {
    error = openssl_error("cannot make the authority's certificate");
    return false;
  }
  const char* const cn = hosts.empty() ? "localhost" : hosts.front().c_str();
  X509_Ptr cert = make_cert(key.get(), cn, ca.get(), ca_key.get(), false, san_of(hosts));
  if (!cert) {
    error = openssl_error("cannot make the server's certificate");
    return false;
  }
  out.ca_pem = to_pem(ca.get());
  out.cert_pem = to_pem(cert.get());
  out.key_pem = to_pem(key.get());
  // to_pem returns an empty string on failure, so an empty field marks the write that failed.
  if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty()) {
    error = openssl_error("cannot write PEM");
    return false;
  }
  return true;
}

// Only the first certificate in the text is read. Given a null pointer, i2d_X509 allocates der
// itself, and the bytes are copied out before OPENSSL_free releases it.
std::string pem_to_der(const std::string& pem)
{
  Bio_Ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    return std::string();
  X509_Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert)
    return std::string();
  unsigned char* der = nullptr;
  int const n = i2d_X509(cert.get(), &der);
  if (n <= 0)
    return std::string();
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

} // namespace testbed::cna
