#include "quorvel/relay/certificate_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/tls_byte_stream.h"

namespace quorvel::relay {
namespace {

namespace fs = std::filesystem;

constexpr long kValidDays = 3650;

// The free function is part of the type, so these pointers store no deleter and release their
// OpenSSL object on every path, a throw from Check included.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// OpenSSL signals failure with 0 or a negative number. Success is not always 1: X509_sign returns
// the size of the signature.
void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("cannot generate the relay certificate: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // Copied out, because the bytes belong to the BIO and go when it is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a whole-file write puts its bytes until they are on disk; a kill can leave one behind.
fs::path TemporaryOf(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

// Ends a whole-file write that failed with `error` on its temporary file, removing it where it can: a full disk
// must not keep what it could not finish.
[[noreturn]] void FailWrite(const std::string& what, const fs::path& temporary, int error) {
  std::error_code ignored;
  fs::remove(temporary, ignored);
  throw std::runtime_error("cannot " + what + ": " + std::strerror(error));
}

// Whole-file write through a temporary file flushed to disk, created with the given mode.
void WriteFileDurably(const fs::path& path, const std::string& text, mode_t mode) {
  const fs::path temporary = TemporaryOf(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      FailWrite("write " + temporary.string(), temporary, error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    FailWrite("flush " + temporary.string(), temporary, error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    FailWrite("rename " + temporary.string() + " to " + path.filename().string(), temporary, errno);
  }
}

// Makes the renames in `dir` durable.
void SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + dir.string());
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw std::runtime_error("cannot flush " + dir.string());
}

std::pair<std::string, std::string> Generate(const std::string& name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Check(0, "key");
  CertPtr cert(X509_new());
  Check(X509_set_version(cert.get(), 2), "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), "serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key.get()), "public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0),
        "name");
  Check(X509_set_issuer_name(cert.get(), subject), "issuer");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()), "signature");
  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(certBio.get(), cert.get()), "certificate PEM");
  Check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  return {BioText(certBio.get()), BioText(keyBio.get())};
}

CertPtr ReadCertificate(const std::string& certificatePem) {
  BioPtr bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("relay.crt does not hold a PEM certificate");
  return cert;
}

// Whether the key file holds the private key of the certificate's public key.
bool KeyBelongsTo(const std::string& keyPem, const std::string& certificatePem) {
  BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return key && X509_check_private_key(ReadCertificate(certificatePem).get(), key.get()) == 1;
}

std::optional<std::string> ReadFileIfAny(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return ReadFile(path);
}

// Temporary files a kill left behind; where the directory cannot be written they stay, and harm nothing.
void RemoveStaleTemporaries(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(TemporaryOf(file), ignored);
  }
}

}  // namespace

RelayCertificate LoadOrCreateCertificate(const fs::path& stateDir, const std::string& publicHost) {
  fs::create_directories(stateDir);
  const fs::path certPath = stateDir / "relay.crt", keyPath = stateDir / "relay.key", pinPath = stateDir / "relay.pin";
  RemoveStaleTemporaries({certPath, keyPath, pinPath});
  const bool published = fs::exists(pinPath);
  bool haveCert = fs::exists(certPath), haveKey = fs::exists(keyPath);
  if (haveCert != haveKey) {
    // The pin is written only after both halves are on disk, so without it the pair was never handed to anyone:
    // a start killed half-way left it, and a new pair replaces it. With a pin, devices trust that key.
    if (published) {
      throw std::runtime_error("only one of relay.crt and relay.key exists in " + stateDir.string() +
                               "; restore the other or remove both to generate a new pair");
    }
    haveCert = haveKey = false;
  }
  if (haveCert && !KeyBelongsTo(ReadFile(keyPath), ReadFile(certPath))) {
    // A replacement of half a pair killed between its two files leaves a key of another certificate.
    if (published) {
      throw std::runtime_error("relay.key in " + stateDir.string() +
                               " is not the key of relay.crt; restore the "
                               "matching key or remove both to generate a new pair");
    }
    haveCert = false;
  }
  if (!haveCert) {
    auto [cert, key] = Generate(publicHost);
    WriteFileDurably(keyPath, key, 0600);
    WriteFileDurably(certPath, cert, 0644);
    SyncDirectory(stateDir);
  }
  RelayCertificate result;
  result.certificatePem = ReadFile(certPath);
  result.keyPem = ReadFile(keyPath);
  result.pin = protocol::ComputePin(ReadCertificate(result.certificatePem).get());
  // A pin that is already right is left alone: a full or read-only disk then still lets the relay start.
  const std::string pinText = result.pin + "\n";
  if (ReadFileIfAny(pinPath) != pinText) {
    WriteFileDurably(pinPath, pinText, 0644);
    SyncDirectory(stateDir);
  }
  return result;
}

std::unique_ptr<asio::ssl::context> MakeServerContext(const RelayCertificate& certificate) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  protocol::RestrictTlsVersions(native);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // With TLS 1.3 the no-ticket option alone still lets OpenSSL send stateful tickets; a count of
  // zero stops those too, so each connection makes a full handshake.
  SSL_CTX_set_num_tickets(native, 0);
  // The certificate goes in before the key, so that OpenSSL can compare a key of the same type
  // with it; asio throws on a mismatch.
  context->use_certificate_chain(asio::buffer(certificate.certificatePem));
  context->use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
  return context;
}

}  // namespace quorvel::relay
