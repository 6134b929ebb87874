#pragma once
// The relay is trusted when the public key of its certificate matches a pinned fingerprint:
// base64 of the SHA-256 of the DER SubjectPublicKeyInfo (44 characters).
#include <string>
#include <string_view>

using X509 = struct x509_st;

namespace quorvel::protocol {

std::string ComputePin(const X509* certificate);

// False without a certificate. A pin that is not base64 raises FormatError.
bool PinMatches(const X509* certificate, std::string_view expectedPin);

}  // namespace quorvel::protocol
