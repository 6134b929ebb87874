#include "quorvel/relay/device_registry.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvel::relay::registry_detail {

protocol::Bytes Sha256(protocol::ByteView data) {
  protocol::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // The buffer starts at the largest digest size OpenSSL knows, 64 bytes, and is cut to the 32
  // that SHA-256 fills.
  digest.resize(length);
  return digest;
}

std::int64_t Seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace quorvel::relay::registry_detail
