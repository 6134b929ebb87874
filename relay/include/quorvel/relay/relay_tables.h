#pragma once
// What the relay's threads share about devices and their streams: the devices online, the remote clients waiting
// for their stream, what cuts off each device's relayed streams, and the limits on new registrations. The relay
// keeps them in a Locked<RelayTables>: every method here runs with that lock held.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/relay/device_session.h"
#include "quorvel/relay/pending_stream.h"
#include "quorvel/relay/rate_limiter.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/relay_options.h"

namespace quorvel::relay {

class RelayTables {
 public:
  // `devicesOnline` follows the number of devices online, in the order of the table's changes.
  RelayTables(const RelayOptions& options, std::atomic<std::int64_t>& devicesOnline);

  // The devices online, one session each.
  std::size_t OnlineCount() const { return devices_.size(); }
  std::vector<std::string> OnlineIds() const;
  std::vector<std::shared_ptr<DeviceSession>> Sessions() const;
  std::shared_ptr<DeviceSession> Find(const std::string& idHex) const;
  // The device whose session holds `port`, if any.
  std::optional<std::string> DeviceAt(std::uint16_t port) const;
  // Takes the device's session out of the table; nothing when it has none.
  std::shared_ptr<DeviceSession> TakeOut(const std::string& idHex);
  // Makes `session` its device's; the one it replaced, if any.
  std::shared_ptr<DeviceSession> Put(std::shared_ptr<DeviceSession> session);
  // Whether a newer session of its device has taken its place.
  bool IsReplaced(const DeviceSession& session) const;
  // Takes `session` out of the table, unless it has been replaced.
  void Remove(const std::shared_ptr<DeviceSession>& session);
  // Whether anything of a device is here for a ban to cut off: a session, or relayed streams.
  bool HasAnyDevice() const { return !devices_.empty() || !streamCuts_.empty(); }

  // The remote clients waiting for their stream.
  std::size_t WaitingCount() const { return pending_.size(); }
  void AddWaiting(const std::string& tokenHex, std::shared_ptr<PendingStream> pending);
  // Takes the client out of the table, with the connection attached to it if one was: an attach either came before
  // (and is relayed, even when the time was up just then) or finds no client.
  std::optional<AttachedConnection> EndWaiting(const std::string& tokenHex, PendingStream& pending);
  // Hands `connection` to the client waiting under `tokenHex` and returns that client; nothing (the connection
  // left as it is) when none waits for it any more.
  std::shared_ptr<PendingStream> HandOver(const std::string& tokenHex, AttachedConnection& connection);
  bool HasAttached(const PendingStream& pending) const { return pending.attached_.has_value(); }

  // What ends every relayed stream of a device at once; shared by those streams, gone with the last of them.
  std::shared_ptr<std::stop_source> StreamCutOf(const std::string& idHex);
  // Ends every relayed stream of the device.
  void CutStreams(const std::string& idHex);
  void ForgetEndedCuts();

  // Whether a new id from `key` may register now; the refusal's reason when not.
  std::optional<Refusal> RegistrationRefusal(const std::string& key);
  void ForgetRestedRegistrations() { registrations_.ForgetRested(); }

  // No device online and no client waiting.
  bool IsEmpty() const { return devices_.empty() && pending_.empty(); }

 private:
  void CountOnline() { RelayMetrics::Set(devicesOnline_, static_cast<std::int64_t>(devices_.size())); }

  std::atomic<std::int64_t>& devicesOnline_;
  RateLimiter registrations_;                                          // per address
  RateLimiter globalRegistrations_;                                    // one key
  std::map<std::string, std::shared_ptr<DeviceSession>> devices_;      // by device id (hex)
  std::map<std::string, std::shared_ptr<PendingStream>> pending_;      // by stream token (hex)
  std::map<std::string, std::weak_ptr<std::stop_source>> streamCuts_;  // by device id (hex)
};

}  // namespace quorvel::relay
