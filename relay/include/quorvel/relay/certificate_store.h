#pragma once
#include <asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::relay {

// The relay's TLS identity in its state directory: relay.crt, relay.key (mode 0600) and relay.pin.
struct RelayCertificate {
  std::string certificatePem;
  std::string keyPem;
  std::string pin;
};

// Loads the certificate and key, or generates a self-signed ECDSA P-256 pair when both are missing (or, before
// any pin was written, when one is missing or the key is not the certificate's). Writes the pin beside them unless
// the pin file already holds it: files that are complete and agree are only read, so a full or read-only state
// directory does not keep the relay from starting. Temporary files a kill left behind are removed. Once a pin
// exists, one file without the other or a key of another certificate is an error rather than a silent replacement.
RelayCertificate LoadOrCreateCertificate(const std::filesystem::path& stateDir, const std::string& publicHost);

// The relay's server-side TLS settings: TLS 1.2 and 1.3 only, this certificate and key. Every connection is a
// full handshake: no session cache and no session tickets, so no per-session state piles up and no ticket is
// sealed for a client that never resumes.
std::unique_ptr<asio::ssl::context> MakeServerContext(const RelayCertificate& certificate);

}  // namespace quorvel::relay
