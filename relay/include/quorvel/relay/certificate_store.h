#pragma once
#include <filesystem>
#include <string>

namespace quorvel::relay {

// The relay's TLS identity in its state directory: relay.crt, relay.key (mode 0600) and relay.pin.
struct RelayCertificate {
  std::string certificatePem;
  std::string keyPem;
  std::string pin;
};

// Loads the certificate and key, or generates a self-signed ECDSA P-256 pair when both are missing.
// Writes the pin beside them. One file without the other is an error rather than a silent replacement.
RelayCertificate LoadOrCreateCertificate(const std::filesystem::path& stateDir, const std::string& publicHost);

}  // namespace quorvel::relay
