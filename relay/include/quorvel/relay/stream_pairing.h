#pragma once
// Remote clients at the devices' public ports and their streams. Each client takes its share of the bounds and
// becomes an OpenStream with a fresh token to its device; the device's stream connection that attaches with that
// token in time is handed to it (from the attaching connection's thread, through the tables), and the two are
// relayed. A client that is not attached in time, or that goes, is closed.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/protocol/stream_token.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/device_session.h"
#include "quorvel/relay/pending_stream.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/relay_context.h"

namespace quorvel::relay {

class StreamPairing {
 public:
  // What a waiting remote client may send before its stream is attached, held by the relay meanwhile.
  static constexpr std::size_t kEarlyBytesLimit = 4096;

  explicit StreamPairing(RelayContext& relay);

  // A remote client accepted at one of the session's public ports.
  void OnRemoteClient(const std::shared_ptr<DeviceSession>& session, asio::ip::tcp::socket client);
  // Hands the connection to the remote client waiting under `token`; false (the connection left as it is) when
  // none does.
  bool Attach(const protocol::StreamToken& token, AttachedConnection& connection, const std::string& address);

 private:
  std::optional<Quota::Hold> Take(Quota& quota, const std::string& key, Refusal why, const std::string& address,
                                  const DeviceSession& session);
  asio::awaitable<void> ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session, asio::ip::tcp::socket client,
                                               std::string address, RemoteClientHolds holds);
  asio::awaitable<void> AwaitAttachAsync(DeviceSession& session, PendingStream& pending, asio::ip::tcp::socket& client,
                                         RemoteClientHolds& holds);
  asio::awaitable<void> WaitForAttachAsync(PendingStream& pending);
  // Until the client has gone (the wait then ends) or has ended its sending after speaking (its waiting place
  // goes back, the wait goes on); what it says meanwhile is kept for its device.
  asio::awaitable<void> WatchDepartureAsync(PendingStream& pending, asio::ip::tcp::socket& client,
                                            RemoteClientHolds& holds);
  // The stream belongs to the relay from here on, not to the session: it runs until one side ends it, on the
  // thread of the device's stream connection, where the remote client moves too.
  void StartRelaying(asio::ip::tcp::socket& client, PendingStream& pending, AttachedConnection attached,
                     RemoteClientHolds holds, std::shared_ptr<std::stop_source> cut);

  RelayContext& relay_;
  // Bounds, by what they count.
  Quota remoteClients_;      // per address
  Quota pendingPerAddress_;  // per address: waiting for their stream
  Quota pendingPerDevice_;   // per device id
  Quota streamsPerDevice_;   // per device id, waiting or relayed
};

}  // namespace quorvel::relay
