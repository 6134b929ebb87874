#include "quorvel/relay/refusal_log.h"

#include "quorvel/relay/relay_metrics.h"

namespace quorvel::relay {

std::string_view Describe(Refusal reason) {
  switch (reason) {
    case Refusal::ConnectionLimit: return "connection limit reached";
    case Refusal::TooManyFromAddress: return "too many devices from one address";
    case Refusal::Displaced: return "unauthenticated connection displaced by a newer one";
    case Refusal::HandshakeTooSlow: return "handshake or first frame too slow";
    case Refusal::TlsHandshakeFailed: return "TLS handshake failed";
    case Refusal::ConnectionLostEarly: return "connection failed before its first frame";
    case Refusal::MalformedFirstFrame: return "malformed first frame";
    case Refusal::UnexpectedFirstFrame: return "unexpected first frame";
    case Refusal::UnknownToken: return "stream attach with an unknown token";
    case Refusal::UnsupportedVersion: return "unsupported protocol version";
    case Refusal::RegistrationRateLimited: return "registrations rate-limited";
    case Refusal::GlobalRegistrationRateLimited: return "new devices rate-limited across all addresses";
    case Refusal::IdentityConflict: return "identity conflict";
    case Refusal::Banned: return "banned device";
    case Refusal::RegistryFull: return "registry full";
    case Refusal::NoFreePort: return "no free public port";
    case Refusal::RegistryUnavailable: return "registry unavailable";
    case Refusal::PublicPortUnavailable: return "public port unavailable";
    case Refusal::FrameOutOfPlace: return "malformed or misplaced frame on a control connection";
    case Refusal::TooManyRemoteClients: return "too many remote clients from one address";
    case Refusal::TooManyPendingFromAddress: return "too many pending streams from one address";
    case Refusal::TooManyPendingForDevice: return "too many pending streams for a device";
    case Refusal::TooManyStreamsForDevice: return "too many streams for a device";
    case Refusal::StreamNotAttachedInTime: return "stream not attached in time";
  }
  return "unknown refusal";
}

// With five refusals for one reason in a window, the first is logged with its detail and device,
// and the other four leave only a count of 4 and the last address.
void RefusalLog::Record(Refusal reason, std::string_view address, std::string_view detail, std::string_view device) {
  const std::string_view text = Describe(reason);
  std::lock_guard lock(mutex_);
  ++totals_[std::string(text)];
  if (metrics_ != nullptr) metrics_->CountRefusal(reason);
  Window& window = windows_[reason];
  if (window.logged) {
    ++window.unlogged;
    window.lastAddress = address;
    return;
  }
  window.logged = true;
  std::string message = "refused " + std::string(address) + ": " + std::string(text);
  if (!detail.empty()) message += " (" + std::string(detail) + ")";
  WriteLogLine(log_, format_, "refused", device, message,
               {{"address", std::string(address)}, {"reason", std::string(text)}, {"detail", std::string(detail)}});
}

void RefusalLog::Summarise() {
  std::lock_guard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& window = it->second;
    if (window.unlogged > 0) {
      const std::string text(Describe(it->first));
      WriteLogLine(
          log_, format_, "refused-again", {},
          "refused " + std::to_string(window.unlogged) + " more: " + text + " (the last from " + window.lastAddress +
              ")",
          {{"reason", text}, {"count", std::to_string(window.unlogged), true}, {"lastAddress", window.lastAddress}});
    }
    it = windows_.erase(it);  // a quiet reason logs its next refusal at once again
  }
}

// Returns a copy made under the lock, so the caller can read it while Record goes on. Summarise
// does not reset these totals.
std::map<std::string, std::uint64_t> RefusalLog::Totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

}  // namespace quorvel::relay
