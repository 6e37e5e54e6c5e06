#pragma once
// libcurl's default CA bundle, read and parsed once per process. Left to libcurl, every new TLS
// connection reads and parses the whole system bundle again (some 140 certificates, about 30 ms);
// a session adds these parsed certificates to each connection's store instead.
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;

struct CA_Bundle {
  bool loaded = false;  // false: no default bundle, or it cannot be read (libcurl then reads it itself)
  std::string path;
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;

  CA_Bundle() = default;
  CA_Bundle(const CA_Bundle&) = delete;
  CA_Bundle& operator=(const CA_Bundle&) = delete;
  ~CA_Bundle();
};

// The bundle libcurl loads when no CA file is set (CURLINFO_CAINFO); read on the first call.
const CA_Bundle& default_ca_bundle();
