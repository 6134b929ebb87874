#pragma once
// Why the relay turned a peer away, counted by reason and logged without letting one peer flood the log: the
// first refusal of a reason is logged at once with its details; further ones of that reason are only counted
// until the next summary, which writes one line per reason with how many there were.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "quorvel/relay/log_line.h"

namespace quorvel::relay {

struct RelayMetrics;

enum class Refusal {
  ConnectionLimit,     // the relay holds as many connections as it may
  TooManyFromAddress,  // control connections of one address
  Displaced,           // a newcomer that gave way to a newer one
  HandshakeTooSlow,    // TLS handshake and first frame not done in time
  TlsHandshakeFailed,
  ConnectionLostEarly,  // a socket error before the first frame
  MalformedFirstFrame,
  UnexpectedFirstFrame,
  UnknownToken,  // a stream attach that matches no waiting remote client
  UnsupportedVersion,
  RegistrationRateLimited,
  GlobalRegistrationRateLimited,  // new devices from all addresses together
  IdentityConflict,
  Banned,  // an operator banned the device
  RegistryFull,
  NoFreePort,
  RegistryUnavailable,  // the registry cannot be read or written for now
  PublicPortUnavailable,
  FrameOutOfPlace,       // on a control connection: a malformed frame or one only the relay sends
  TooManyRemoteClients,  // remote clients of one address
  TooManyPendingFromAddress,
  TooManyPendingForDevice,
  TooManyStreamsForDevice,
  StreamNotAttachedInTime,  // the last: kRefusalKinds counts from here
};
inline constexpr std::size_t kRefusalKinds = static_cast<std::size_t>(Refusal::StreamNotAttachedInTime) + 1;

std::string_view Describe(Refusal reason);

class RefusalLog {
 public:
  // Refusals are also counted in `metrics` when given.
  explicit RefusalLog(std::ostream& log, LogFormat format = LogFormat::Text, RelayMetrics* metrics = nullptr)
      : log_(log), format_(format), metrics_(metrics) {}

  // Counts the refusal of `address`; logged at once when it is the first of its reason since the last summary.
  // `detail` (an error text, a device id) goes into that line only, never into the counts' keys; `device` is the
  // device the refusal is about, when there is one.
  void Record(Refusal reason, std::string_view address, std::string_view detail = {}, std::string_view device = {});
  // One line per reason refused again since the last summary, with the count. Called on a timer.
  void Summarise();

  // Refusals since the start, by reason (the Describe text).
  std::map<std::string, std::uint64_t> Totals() const;

 private:
  struct Window {
    std::uint64_t unlogged = 0;  // refusals of this reason since its last line
    bool logged = false;         // a line of this reason went out in this window
    std::string lastAddress;
  };
  std::ostream& log_;
  LogFormat format_;
  RelayMetrics* metrics_;
  mutable std::mutex mutex_;  // refusals come from every thread of the relay
  std::map<std::string, std::uint64_t> totals_;
  std::map<Refusal, Window> windows_;
};

}  // namespace quorvel::relay
