#pragma once
// Test certificates made at start-up: a certificate authority and a server certificate it
// signs, with the host names and addresses given as subject alternative names. EC P-256 keys,
// so that making them takes milliseconds.
#include <string>
#include <vector>

namespace testbed::cna {

struct Certificates {
  std::string ca_pem;      // the authority a client trusts
  std::string cert_pem;    // the server's certificate, signed by the authority
  std::string key_pem;     // the server's private key
};

// hosts: IP addresses and DNS names the server certificate is valid for.
// Returns false with a reason in error when OpenSSL fails.
bool make_certificates(const std::vector<std::string>& hosts, Certificates& out,
                       std::string& error);

// PEM text to DER bytes of the first certificate in it; empty on failure.
std::string pem_to_der(const std::string& pem);

} // namespace testbed::cna
