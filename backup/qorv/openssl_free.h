#pragma once
// Deleters for unique pointers that own OpenSSL objects; a null pointer is left alone.
#include <openssl/bio.h>
#include <openssl/x509.h>

struct BIO_Free_Trait {
  void operator()(BIO* p) const
  {
    if (p != nullptr)
      BIO_free(p);
  }
};

struct X509_Free_Trait {
  void operator()(X509* p) const
  {
    if (p != nullptr)
      X509_free(p);
  }
};
