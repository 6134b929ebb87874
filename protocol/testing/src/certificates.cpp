/*
 * Makes P-256 keys and signed X.509 certificates in memory through OpenSSL and exports both as PEM
 * text. IssueCertificate fills in the fields and signs them with the signer's key; passing the
 * same key and name for both sides gives a self-signed certificate.
 */
#include "quorvel/testing/certificates.h"

#include <openssl/ec.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace quorvel::testing {
namespace {

void Check(int ok, const char* what) {
  // Zero and negative results both count as failure; X509_sign returns the signature's size on
  // success, so a test for 1 would be wrong.
  if (ok <= 0) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

void SetCommonName(X509_NAME* name, const std::string& cn) {
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0),
        "name");
}

}  // namespace

KeyPtr GenerateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("OpenSSL failed: key generation");
  return key;
}

CertificatePtr IssueCertificate(EVP_PKEY* subjectKey, const std::string& subject, EVP_PKEY* signerKey,
                                const std::string& issuer, long serial, long validDays) {
  CertificatePtr certificate(X509_new());
  X509* c = certificate.get();
  // The field counts from zero, so 2 means X.509 version 3.
  Check(X509_set_version(c, 2), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial), "serial");
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), validDays * 24 * 3600);
  Check(X509_set_pubkey(c, subjectKey), "public key");
  SetCommonName(X509_get_subject_name(c), subject);
  SetCommonName(X509_get_issuer_name(c), issuer);
  // Signing comes last because the signature covers all the fields set above.
  Check(X509_sign(c, signerKey, EVP_sha256()), "sign");
  return certificate;
}

std::string ToPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace quorvel::testing
