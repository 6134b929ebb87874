#pragma once
// The relay: devices keep a TLS control connection and get a public port; every remote client at that port
// becomes an OpenStream to the device, and the device's AttachStream connection is joined to it byte for byte.
// Runs on RelayThreads: each connection keeps to one of the threads (a device's control connection, its public
// ports and its waiting clients to that of the control connection; a relayed stream to that of its device
// connection), and what they share (the device table, the waiting streams, the bounds) is locked. The registry is
// called on a lane of its own (RegistryLane), never on those threads, as many calls at once as it takes; the
// online marks it owes are written there apart from the hellos (OnlineMarks).
// Everything the outside can make it hold is bounded (RelayOptions).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/task_group.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/log_line.h"
#include "quorvel/relay/metrics_server.h"
#include "quorvel/relay/online_marks.h"
#include "quorvel/relay/rate_limiter.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/registry_health.h"
#include "quorvel/relay/registry_lane.h"
#include "quorvel/relay/relay_metrics.h"
#include "quorvel/relay/relay_options.h"

namespace quorvel::relay {

// The threads a relay runs on, each running an io_context of its own. A connection is handed to one of them when
// it is accepted and stays there, so serving it never waits for another thread to wake up.
class RelayThreads {
 public:
  // `count` threads, at least one; 0: one per core.
  explicit RelayThreads(unsigned count);
  ~RelayThreads();
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  unsigned Count() const { return static_cast<unsigned>(contexts_.size()); }
  // Where the relay listens and does its own timed work; it runs out of work once the relay has stopped.
  asio::io_context& Main() { return *contexts_.front(); }
  // The next thread in turn. Each thread runs its io_context alone, so work on one needs no strand.
  asio::any_io_executor Next();
  // Runs every thread, Main on the calling one. Once Main has run out of work, waits (at most `limit`) until
  // `drained` holds, then lets the other threads finish what they have and joins them. A failure that escapes a
  // handler stops every thread and is raised here.
  void Run(const std::function<bool()>& drained, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;  // keep the threads other than Main running until the relay has drained
  std::atomic<std::size_t> next_ = 0;
};

class RelayServer {
 public:
  // `options.maxConnections` 0 is derived from the process's open-file limit here.
  RelayServer(RelayThreads& threads, RelayOptions options, asio::ssl::context& tls, DeviceRegistry& registry,
              std::ostream& log);
  ~RelayServer();

  // Starts the metrics server when enabled, binds the device port (raising when either cannot) and starts
  // accepting.
  void Start();
  // Closes every listener and connection; the io_context then runs out of work.
  void Stop();

  asio::ip::tcp::endpoint LocalEndpoint() const { return acceptor_.local_endpoint(); }
  // Refusals since the start by reason ("handshake or first frame too slow", "identity conflict", ...).
  std::map<std::string, std::uint64_t> Refusals() const { return refusals_.Totals(); }
  std::size_t OnlineDevices() const;
  // Remote clients waiting for their device to attach a stream.
  std::size_t PendingStreams() const;
  // Stopped, with no connection or device left: what RelayThreads::Run waits for.
  bool Drained() const;
  // Runs `f` while no other work of the relay uses the registry, and returns what it returns.
  template <typename F>
  auto WithRegistry(F f) {
    std::lock_guard lock(mutex_);
    return f(registry_);
  }
  const RelayOptions& Options() const { return options_; }
  // Updated on the relay's threads; safe to read from any thread.
  const RelayMetrics& Metrics() const { return metrics_; }
  // Where GET /metrics is served, once started; nothing when metrics are off.
  std::optional<std::uint16_t> MetricsPort() const {
    return metricsServer_ ? std::optional<std::uint16_t>(metricsServer_->Port()) : std::nullopt;
  }

  // What follows the TLS handshake of a device connection: the first frame decides whether it becomes a
  // control connection, a stream attach, or a refusal. Public for the fuzzer, which feeds it raw bytes.
  asio::awaitable<void> HandleFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                              std::chrono::milliseconds limit);

 private:
  struct DeviceSession;
  struct PendingStream;
  struct Peer;
  struct AttachedConnection;
  struct RemoteClientHolds;
  using AcceptHandler = std::function<void(asio::ip::tcp::socket)>;

  // Accepting device connections, each onto the next thread.
  asio::awaitable<void> AcceptLoopAsync(asio::ip::tcp::acceptor& acceptor, std::stop_token stop, std::string what,
                                        AcceptHandler onAccepted);
  // A place among all connections; `who` and `device` say in the log whom a refusal turned away.
  std::optional<Quota::Hold> TakeConnection(const std::string& address, std::string_view who = {},
                                            std::string_view device = {});
  void OnDeviceConnection(asio::ip::tcp::socket socket);
  std::optional<Newcomers::Entry> AdmitNewcomer(const std::string& address);
  asio::awaitable<void> HandleConnectionAsync(asio::ip::tcp::socket socket, std::string address,
                                              Newcomers::Entry entry);
  asio::awaitable<void> ReadFirstFrameAsync(std::unique_ptr<protocol::MessageChannel> channel, std::string address,
                                            Newcomers::Entry entry, std::stop_token stop,
                                            std::chrono::milliseconds limit);

  // Control connections.
  asio::awaitable<void> DispatchFirstFrameAsync(Peer peer, protocol::ProtocolMessage first);
  asio::awaitable<void> RunControlAsync(Peer peer, protocol::Hello hello);
  asio::awaitable<std::optional<Admission>> AdmitDeviceAsync(Peer& peer, const protocol::Hello& hello);
  // Whether a new id from `key` may register now; the refusal's reason when not. With the lock held.
  std::optional<Refusal> RegistrationRefusal(const std::string& key);
  asio::awaitable<void> RejectAsync(Peer& peer, protocol::RejectReason reason, Refusal why,
                                    std::string_view detail, std::string_view device);
  // Ends an earlier session of the same device, then opens the public port; nothing when it cannot be bound.
  asio::awaitable<std::shared_ptr<DeviceSession>> OpenSessionAsync(Peer& peer, const std::string& idHex,
                                                                   const Admission& admission);
  asio::awaitable<void> ServeSessionAsync(std::shared_ptr<DeviceSession> session);
  asio::awaitable<void> ReceiveLoopAsync(DeviceSession& session);
  asio::awaitable<void> CloseSessionAsync(std::shared_ptr<DeviceSession> session);
  // Stops the session and closes its public ports; the first reason given is the one logged. On the session's
  // thread only: from elsewhere, EndSessionLater.
  void EndSession(DeviceSession& session, std::string reason);
  void EndSessionLater(std::shared_ptr<DeviceSession> session, std::string reason);
  asio::awaitable<void> SendToDeviceAsync(DeviceSession& session, const protocol::ProtocolMessage& message);
  // Ends the session when a task of it fails.
  protocol::TaskGroup::ErrorHandler EndOnFailure(std::shared_ptr<DeviceSession> session);
  void ScheduleKeepAlive(std::shared_ptr<DeviceSession> session);
  // A device with a provisional reservation that stays online for provisionalOnline keeps its port.
  void ConfirmReservationLater(const std::shared_ptr<DeviceSession>& session);
  asio::awaitable<void> SendPingAsync(std::shared_ptr<DeviceSession> session);
  asio::awaitable<void> ReclaimRegisteredPortAsync(std::shared_ptr<DeviceSession> session);
  void StartPublicListener(const std::shared_ptr<DeviceSession>& session, asio::ip::tcp::acceptor& listener);
  // Takes the next remote client at `listener`, one of the session's ports; after `failures` failed accepts in a
  // row.
  void AcceptRemoteClient(std::shared_ptr<DeviceSession> session, asio::ip::tcp::acceptor& listener, int failures);

  // Remote clients and their streams.
  void OnRemoteClient(const std::shared_ptr<DeviceSession>& session, asio::ip::tcp::socket client);
  std::optional<Quota::Hold> Take(Quota& quota, const std::string& key, Refusal why, const std::string& address,
                                  const DeviceSession& session);
  // Who a remote client of `session` is, for the log.
  static std::string RemoteClientOf(const DeviceSession& session);
  asio::awaitable<void> ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session, asio::ip::tcp::socket client,
                                               std::string address, RemoteClientHolds holds);
  asio::awaitable<void> AwaitAttachAsync(DeviceSession& session, PendingStream& pending,
                                         asio::ip::tcp::socket& client, RemoteClientHolds& holds);
  asio::awaitable<void> WaitForAttachAsync(PendingStream& pending);
  // Until the client has gone (the wait then ends) or has ended its sending after speaking (its waiting place
  // goes back, the wait goes on); what it says meanwhile is kept for its device.
  asio::awaitable<void> WatchDepartureAsync(PendingStream& pending, asio::ip::tcp::socket& client,
                                            RemoteClientHolds& holds);
  // `early`: what the client sent before the stream was attached, delivered first.
  asio::awaitable<void> RelayStreamAsync(asio::ip::tcp::socket client, protocol::Bytes early,
                                         AttachedConnection attached, RemoteClientHolds holds,
                                         std::shared_ptr<std::stop_source> deviceCut);
  // Writes `early` to the device's stream connection; false when that failed.
  asio::awaitable<bool> DeliverEarlyBytesAsync(protocol::ByteStream& device, const protocol::Bytes& early,
                                               std::stop_token stop);
  // What ends every relayed stream of a device at once; shared by those streams, gone with the last of them.
  std::shared_ptr<std::stop_source> StreamCutOf(const std::string& idHex);
  // Hands the connection to the remote client waiting under `token`; false (the connection left as it is) when
  // none does.
  bool Attach(const protocol::StreamToken& token, AttachedConnection& connection, const std::string& address);
  bool HasAttached(PendingStream& pending);

  // Housekeeping.
  asio::awaitable<void> HousekeepingAsync();
  // Cuts off banned devices: their control connection, public ports and relayed streams.
  asio::awaitable<void> BanWatchAsync();
  void CutOff(const std::string& idHex);
  // With the lock held.
  bool PortIsFree(std::uint16_t port, const std::string& idHex) const;
  bool CanBind(std::uint16_t port) const;
  // Opens `acceptor` on the public bind address at `port`; on failure it is left closed.
  std::error_code Listen(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) const;
  void Spawn(asio::any_io_executor executor, asio::awaitable<void> work, std::string what);
  // One log line in the chosen format; `device` (hex) when the line is about a device.
  void Log(std::string_view event, std::string_view device, const std::string& message,
           std::initializer_list<LogField> fields = {});
  // From time to time: says in the registry that this relay runs, counts the devices registered for the metrics,
  // and looks at the registry's storage.
  asio::awaitable<void> CountRegisteredAsync();
  // On the registry lane: says once in the log that the registry's storage went wrong (its file replaced, say),
  // and once that it is right again.
  void WatchStorage();
  // On the registry lane: runs `use`, a call of kind `what`, on the registry; false when that failed. The
  // registry going away is logged once (not at every call that fails meanwhile), and so is its coming back, once
  // every kind of call that failed has worked again (RegistryHealth).
  template <typename F>
  bool UseRegistry(std::string_view what, F use);
  // The devices online, by id.
  std::vector<std::string> OnlineIds() const;
  // With the lock held.
  void CountOnline() { RelayMetrics::Set(metrics_.devicesOnline, static_cast<std::int64_t>(devices_.size())); }

  RelayThreads& threads_;
  // Where the relay's own timed work runs (housekeeping, the ban watch, the registry count).
  asio::any_io_executor control_;
  RelayOptions options_;
  asio::ssl::context& tls_;
  DeviceRegistry& registry_;
  std::ostream& log_;
  asio::ip::tcp::acceptor acceptor_;
  std::stop_source stopAll_;
  RelayMetrics metrics_;
  std::unique_ptr<MetricsServer> metricsServer_;  // reads metrics_; goes before it
  RefusalLog refusals_;
  // Guards everything below that no bound locks for itself: the registration limiter, the device table, the
  // waiting streams and the stream cuts. Never held across a co_await, nor while the registry is called.
  mutable std::mutex mutex_;
  RateLimiter registrations_;        // per address
  RateLimiter globalRegistrations_;  // one key
  std::mutex registryHealthGate_;  // registry calls run on several threads
  RegistryHealth registryHealth_;
  std::string storageProblem_;  // touched by the registry count round only, one round at a time
  // Bounds, by what they count.
  Quota connections_;          // every connection (one key)
  Newcomers newcomers_;        // per address: not yet past their first frame
  Quota deviceConnections_;    // per address: control connections
  Quota remoteClients_;        // per address
  Quota pendingPerAddress_;
  Quota pendingPerDevice_;     // per device id
  Quota streamsPerDevice_;     // per device id, waiting or relayed
  std::map<std::string, std::shared_ptr<DeviceSession>> devices_;  // by device id (hex)
  std::map<std::string, std::shared_ptr<PendingStream>> pending_;  // by stream token (hex)
  std::map<std::string, std::weak_ptr<std::stop_source>> streamCuts_;  // by device id (hex)
  // Owed online marks; used by what the lanes run, so it goes after them.
  OnlineMarks marks_;
  // Every registry call after the start, as many at once as the registry takes; last, so that what it was handed
  // still runs (the last online marks) before anything it uses goes.
  RegistryLane registryLane_;
  // Where marks are covered while they are owed: a thread of its own, since covering must not wait behind calls
  // that wait on a lock.
  RegistryLane coverLane_;
};

// The key under which bounds count a source address: the address itself, or for IPv6 its /64 network, which
// one subscriber usually holds whole.
std::string AddressKey(const asio::ip::address& address);

}  // namespace quorvel::relay
