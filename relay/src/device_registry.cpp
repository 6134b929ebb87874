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
  digest.resize(length);
  return digest;
}

std::optional<std::uint16_t> FirstFreePort(std::uint16_t first, std::uint16_t last,
                                           const std::set<std::uint16_t>& held,
                                           const DeviceRegistry::PortIsFree& portIsFree) {
  for (int port = first; port <= last; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    if (!held.contains(candidate) && portIsFree(candidate)) return candidate;
  }
  return std::nullopt;
}

std::int64_t Seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::int64_t ProvisionalUntil(std::int64_t now, const RegistryLimits& limits) {
  return limits.provisionalReservation.count() > 0 ? now + limits.provisionalReservation.count() : 0;
}

}  // namespace quorvel::relay::registry_detail
