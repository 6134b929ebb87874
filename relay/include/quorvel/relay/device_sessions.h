#pragma once
// The control connections of the devices let in. Each is a session (DeviceSession) in the tables while it is
// served: welcomed with its public address once the registry counts it as online, pinged, dropped when silent too
// long, and reachable at its public ports. A newer connection of the same device replaces the session; the
// streams it carries go on. A provisional reservation whose device stays online long enough becomes its own.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "quorvel/protocol/messages.h"
#include "quorvel/relay/device_admission.h"
#include "quorvel/relay/device_session.h"
#include "quorvel/relay/public_ports.h"
#include "quorvel/relay/registry_calls.h"
#include "quorvel/relay/relay_context.h"

namespace quorvel::relay {

class DeviceSessions {
 public:
  DeviceSessions(RelayContext& relay, RegistryCalls& registry, DeviceAdmission& admission, PublicPorts& ports);

  // A control connection whose first frame was `hello`, from its admission to its end.
  asio::awaitable<void> RunControlAsync(Peer peer, protocol::Hello hello);

 private:
  // Ends an earlier session of the same device, then opens the public port; nothing when it cannot be bound.
  asio::awaitable<std::shared_ptr<DeviceSession>> OpenSessionAsync(Peer& peer, const std::string& idHex,
                                                                   const Admission& admission);
  // The earlier session may live on another thread: its ports are closed there before this one binds them.
  asio::awaitable<void> EndPreviousSessionAsync(const std::string& idHex, const std::string& reason);
  // Puts `session` in the device table and waits until the registry counts its device as online.
  asio::awaitable<void> EnterAsync(std::shared_ptr<DeviceSession> session, const std::string& replaced);
  asio::awaitable<void> ServeSessionAsync(std::shared_ptr<DeviceSession> session);
  void LogOnline(const DeviceSession& session);
  asio::awaitable<void> ReceiveLoopAsync(DeviceSession& session);
  asio::awaitable<void> CloseSessionAsync(std::shared_ptr<DeviceSession> session);
  void ScheduleKeepAlive(std::shared_ptr<DeviceSession> session);
  asio::awaitable<void> SendPingAsync(std::shared_ptr<DeviceSession> session);
  // A device with a provisional reservation that stays online for provisionalOnline keeps its port.
  void ConfirmReservationLater(const std::shared_ptr<DeviceSession>& session);

  RelayContext& relay_;
  RegistryCalls& registry_;
  DeviceAdmission& admission_;
  PublicPorts& ports_;
};

}  // namespace quorvel::relay
