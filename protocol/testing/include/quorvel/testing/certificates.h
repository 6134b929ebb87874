#pragma once
// Keys and certificates made inside tests, so TLS is tested for real without files from elsewhere.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quorvel::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;

// A fresh ECDSA P-256 key pair.
KeyPtr GenerateKey();

// A certificate for `subjectKey` named `subject`, signed by `signerKey` in the name of `issuer`.
CertificatePtr IssueCertificate(EVP_PKEY* subjectKey, const std::string& subject, EVP_PKEY* signerKey,
                                const std::string& issuer, long serial, long validDays = 30);

inline CertificatePtr SelfSigned(EVP_PKEY* key, const std::string& name) {
  return IssueCertificate(key, name, key, name, 1);
}

std::string ToPem(X509* certificate);
std::string ToPem(EVP_PKEY* key);

}  // namespace quorvel::testing
