#pragma once
// One device online: its control connection, its public ports and the work that serves them. The streams it
// carries are not part of it: they go on when the session ends.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/messages.h"
#include "quorvel/protocol/task_group.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/stop_request.h"

namespace quorvel::relay {

// A device connection past its first frame: its channel, where it came from, and its share of the bounds.
struct Peer {
  std::unique_ptr<protocol::MessageChannel> channel;
  std::string address;  // for the log
  std::string key;      // for the bounds
  Quota::Hold total;
  std::optional<Quota::Hold> perAddress;  // control connections only
};

// Everything here but `reclaimedOpen` and the stop belongs to the session's thread.
struct DeviceSession {
  DeviceSession(asio::any_io_executor ex, std::string id, const Admission& admission, Peer p, asio::ip::tcp::acceptor l,
                std::stop_token parent);

  bool Holds(std::uint16_t p) const { return p == port || (reclaimedOpen && p == registeredPort); }
  // Stops the session and closes its public ports; the first reason given is the one logged. On the session's
  // thread only: from elsewhere, EndLater.
  void End(std::string reason);
  static void EndLater(std::shared_ptr<DeviceSession> session, std::string reason);
  // Ends the session when a task of it fails.
  static protocol::TaskGroup::ErrorHandler EndOnFailure(std::shared_ptr<DeviceSession> session);
  // Sends `message` within `limit`: a device that stops reading must not hold the relay's writes, and with them
  // its port and waiting clients.
  asio::awaitable<void> SendAsync(const protocol::ProtocolMessage& message, std::chrono::milliseconds limit);

  asio::any_io_executor executor;  // the thread of its control connection
  std::string idHex;
  std::uint16_t port;            // announced in Welcome
  std::uint16_t registeredPort;  // differs from `port` while that one is a stand-in
  bool provisional;              // its reservation, until it has stayed online long enough
  bool cameBack;                 // to a provisional reservation, which is its own from now on
  Peer peer;
  asio::ip::tcp::acceptor listener;
  asio::ip::tcp::acceptor reclaimed;        // the registered port, once it is free again
  std::atomic<bool> reclaimedOpen = false;  // read by other devices' admissions
  asio::steady_timer keepAlive;             // until the next ping, or the end of the silence allowed
  asio::steady_timer confirm;               // until a provisional reservation is the device's own
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point nextPing;
  // The receive loop waits for a frame (rather than answering one, which has a time limit of its own).
  bool listening = false;
  protocol::TaskGroup tasks;
  std::string endReason;
  std::stop_source stop;
  std::stop_callback<StopRequest> link;
};

}  // namespace quorvel::relay
