/*
 * Identifies a certificate by its public key: the pin is the base64 text of the SHA-256 digest
 * over the DER-encoded key structure, and matching recomputes it and compares the decoded bytes.
 */
#include "quorvel/protocol/certificate_pin.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "quorvel/protocol/bytes.h"

namespace quorvel::protocol {

std::string ComputePin(const X509* certificate) {
  if (certificate == nullptr) throw std::invalid_argument("no certificate to pin");
  // The key is exported from the certificate's own SubjectPublicKeyInfo, so re-issued certificates
  // with the same key pair keep the same pin.
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output itself; `owned` then frees it on every path, the
  // throwing ones included.
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) throw std::runtime_error("the certificate's public key cannot be exported");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return ToBase64(ByteView(digest, digestLength));
}

bool PinMatches(const X509* certificate, std::string_view expectedPin) {
  if (certificate == nullptr) return false;
  Bytes actual = FromBase64(ComputePin(certificate));
  // A malformed expected pin raises FormatError instead of counting as a mismatch; a valid one of
  // another length just returns false.
  Bytes expected = FromBase64(expectedPin);
  return ConstantTimeEquals(actual, expected);
}

}  // namespace quorvel::protocol
