#include "quorvel/relay/relay_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/task_group.h"
#include "quorvel/protocol/tcp_byte_stream.h"
#include "quorvel/protocol/tls_byte_stream.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace quorvel::protocol;

namespace {

// The one key of the total connection count.
const std::string kEverything = "*";
// Descriptors kept back from the connection bound: listeners, the registry, the log.
constexpr long kReservedDescriptors = 64;
constexpr int kMinimumConnections = 16;
// How often the devices online are marked as seen in the registry.
constexpr auto kTouchInterval = std::chrono::hours(1);
// What a waiting remote client may send before its stream is attached, held by the relay meanwhile.
constexpr std::size_t kEarlyBytesLimit = 4096;

struct StopRequest {
  std::stop_source* source;
  void operator()() const { source->request_stop(); }
};

// Fires when the relay stops or a newcomer has to give way to a newer one.
class NewcomerCut {
 public:
  NewcomerCut(std::stop_token relay, std::stop_token evicted)
      : relayLink_(std::move(relay), StopRequest{&source_}), evictedLink_(std::move(evicted), StopRequest{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<StopRequest> relayLink_;
  std::stop_callback<StopRequest> evictedLink_;
};

// Each connection can cost two descriptors (a relayed stream is two connections; a device is a connection and a
// listener), so the bound is half of what the open-file limit leaves besides the metrics connections.
RelayOptions WithDerivedBounds(RelayOptions options) {
  if (options.maxConnections > 0) return options;
  rlimit limit{};
  long soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    soft = limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 20));
  }
  const long metrics = options.metricsEnabled ? static_cast<long>(options.metricsConnectionLimit) : 0;
  options.maxConnections =
      static_cast<int>(std::max<long>((soft - kReservedDescriptors - metrics) / 2, kMinimumConnections));
  return options;
}

std::string KeyOf(const std::string& address) {
  std::error_code notAnAddress;
  auto parsed = asio::ip::make_address(address, notAnAddress);
  return notAnAddress ? address : AddressKey(parsed);
}

// Reads what waits on `client` (non-blocking) onto the end of `into`, which holds at most `limit` bytes.
void ReadWaitingBytes(tcp::socket& client, protocol::Bytes& into, std::size_t limit, std::error_code& error) {
  std::uint8_t chunk[4096];
  const std::size_t n = client.read_some(asio::buffer(chunk, std::min(sizeof chunk, limit - into.size())), error);
  into.insert(into.end(), chunk, chunk + n);
}

bool IsCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string TextOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

RelayThreads::RelayThreads(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  for (unsigned i = 1; i < count; ++i) guards_.emplace_back(contexts_[i]->get_executor());
}

RelayThreads::~RelayThreads() = default;

asio::any_io_executor RelayThreads::Next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[turn]->get_executor();
}

void RelayThreads::Run(const std::function<bool()>& drained, std::chrono::milliseconds limit) {
  std::mutex failureLock;
  std::exception_ptr failure;
  std::atomic<bool> failed = false;
  auto run = [&](asio::io_context& context) {
    try {
      context.run();
    } catch (...) {
      {
        std::lock_guard lock(failureLock);
        if (!failure) failure = std::current_exception();
      }
      failed = true;
      for (auto& each : contexts_) each->stop();
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.emplace_back(run, std::ref(*contexts_[i]));
  run(Main());
  // The relay has stopped; what is still closing on the other threads may need them a little longer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!failed && !drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  guards_.clear();
  for (auto& thread : others) thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::string AddressKey(const asio::ip::address& address) {
  if (!address.is_v6()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// A device connection past its first frame: its channel, where it came from, and its share of the bounds.
struct RelayServer::Peer {
  std::unique_ptr<MessageChannel> channel;
  std::string address;  // for the log
  std::string key;      // for the bounds
  Quota::Hold total;
  std::optional<Quota::Hold> perAddress;  // control connections only
};

// A device's stream connection, handed to the remote client it serves. It counts against its device's streams,
// which the remote client holds, not against the address it comes from.
struct RelayServer::AttachedConnection {
  std::unique_ptr<MessageChannel> channel;
  Quota::Hold total;
};

// A remote client's share of the bounds; its waiting place goes once its stream is attached, or once it has
// ended its sending.
struct RelayServer::RemoteClientHolds {
  struct WaitingPlace {
    Quota::Hold forDevice;
    Quota::Hold fromAddress;
    GaugeHold counted;
  };
  Quota::Hold total;
  Quota::Hold perAddress;
  Quota::Hold stream;
  std::optional<WaitingPlace> waiting;
};

// One device online: its control connection, its public ports and the work that serves them. The streams it
// carries are not part of it: they go on when the session ends.
// Everything here but `reclaimedOpen` and the stop belongs to the session's thread.
struct RelayServer::DeviceSession {
  DeviceSession(asio::any_io_executor ex, std::string id, const Admission& admission, Peer p, tcp::acceptor l,
                std::stop_token parent)
      : executor(ex),
        idHex(std::move(id)),
        port(admission.port),
        registeredPort(admission.registeredPort),
        provisional(admission.provisional),
        cameBack(admission.cameBack),
        peer(std::move(p)),
        listener(std::move(l)),
        reclaimed(ex),
        keepAlive(ex),
        confirm(ex),
        tasks(ex),
        link(std::move(parent), StopRequest{&stop}) {}

  bool Holds(std::uint16_t p) const { return p == port || (reclaimedOpen && p == registeredPort); }

  asio::any_io_executor executor;  // the thread of its control connection
  std::string idHex;
  std::uint16_t port;            // announced in Welcome
  std::uint16_t registeredPort;  // differs from `port` while that one is a stand-in
  bool provisional;              // its reservation, until it has stayed online long enough
  bool cameBack;                 // to a provisional reservation, which is its own from now on
  Peer peer;
  tcp::acceptor listener;
  tcp::acceptor reclaimed;  // the registered port, once it is free again
  std::atomic<bool> reclaimedOpen = false;  // read by other devices' admissions
  asio::steady_timer keepAlive;             // until the next ping, or the end of the silence allowed
  asio::steady_timer confirm;               // until a provisional reservation is the device's own
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point nextPing;
  // The receive loop waits for a frame (rather than answering one, which has a time limit of its own).
  bool listening = false;
  TaskGroup tasks;
  std::string endReason;
  std::stop_source stop;
  std::stop_callback<StopRequest> link;
};

// A remote client waiting for the device to attach its stream; Attach hands the connection over (under the lock,
// from the attaching connection's thread) and wakes it on its own.
struct RelayServer::PendingStream {
  explicit PendingStream(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::stop_source done;  // the wait is over, one way or another
  std::optional<AttachedConnection> attached;  // under the lock
  bool departed = false;
  bool timedOut = false;
  protocol::Bytes early;  // what the client sent while it waited, up to kEarlyBytesLimit
};

RelayServer::RelayServer(RelayThreads& threads, RelayOptions options, asio::ssl::context& tls,
                         DeviceRegistry& registry, std::ostream& log)
    : threads_(threads),
      control_(threads.Main().get_executor()),
      options_(WithDerivedBounds(std::move(options))),
      tls_(tls),
      registry_(registry),
      log_(log),
      acceptor_(threads.Main().get_executor()),
      refusals_(log, options_.logFormat, &metrics_),
      registrations_(options_.registrationBurst, options_.registrationInterval),
      globalRegistrations_(options_.globalRegistrationBurst, options_.globalRegistrationInterval, 1),
      connections_(options_.maxConnections),
      newcomers_(options_.maxUnauthenticatedPerAddress),
      deviceConnections_(options_.maxConnectionsPerAddress),
      remoteClients_(options_.maxRemoteClientsPerAddress),
      pendingPerAddress_(options_.maxPendingStreamsPerAddress),
      pendingPerDevice_(options_.maxPendingStreamsPerDevice),
      streamsPerDevice_(options_.maxStreamsPerDevice),
      marks_(registry, registryLane_, coverLane_,
             [this](std::string_view what, const std::function<void()>& call) { return UseRegistry(what, call); },
             control_, options_.registryRetryInterval, stopAll_.get_token()),
      registryLane_(registry.ConcurrentCalls()) {}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Start() {
  // A metrics port that cannot be had ends the start before any device is served.
  if (options_.metricsEnabled) {
    const MetricsServer::Settings settings{.host = options_.metricsHost,
                                           .port = options_.metricsPort,
                                           .requestTimeout = options_.metricsTimeout,
                                           .connectionLimit = options_.metricsConnectionLimit,
                                           .acceptRetryDelay = options_.acceptRetryDelay};
    metricsServer_ = std::make_unique<MetricsServer>(
        control_, metrics_, settings,
        [this](std::string_view event, const std::string& message) { Log(event, {}, message); });
  }
  // Nothing can be online before the relay runs: marks left by a relay that was killed go. Nothing else uses the
  // registry yet.
  registry_.ClearOnline();
  tcp::endpoint endpoint(asio::ip::make_address(options_.listenHost), options_.listenPort);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  Spawn(acceptor_.get_executor(),
        AcceptLoopAsync(acceptor_, stopAll_.get_token(), "device listener",
                        [this](tcp::socket socket) { OnDeviceConnection(std::move(socket)); }),
        "device listener");
  Spawn(control_, HousekeepingAsync(), "housekeeping");
  Spawn(control_, BanWatchAsync(), "ban watch");
  Spawn(control_, CountRegisteredAsync(), "registry count");
}

void RelayServer::Stop() {
  // Callable from any thread: what belongs to one of the relay's threads is closed there.
  stopAll_.request_stop();
  asio::post(acceptor_.get_executor(), [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : devices_) sessions.push_back(session);
  }
  for (auto& session : sessions) EndSessionLater(session, "relay stopping");
  if (metricsServer_) metricsServer_->Stop();
}

std::size_t RelayServer::OnlineDevices() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

bool RelayServer::Drained() const {
  std::lock_guard lock(mutex_);
  return stopAll_.stop_requested() && devices_.empty() && pending_.empty() && connections_.Count(kEverything) == 0;
}

std::size_t RelayServer::PendingStreams() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void RelayServer::Spawn(asio::any_io_executor executor, asio::awaitable<void> work, std::string what) {
  // Each piece of work logs its own failure, so one bad peer never stops anything else.
  asio::co_spawn(std::move(executor), std::move(work), [this, what = std::move(what)](std::exception_ptr error) {
    if (error && !IsCancellation(error)) Log("task-failed", {}, what + " ended: " + TextOf(error));
  });
}

void RelayServer::Log(std::string_view event, std::string_view device, const std::string& message,
                      std::initializer_list<LogField> fields) {
  WriteLogLine(log_, options_.logFormat, event, device, message, fields);
}

template <typename F>
bool RelayServer::UseRegistry(std::string_view what, F use) {
  try {
    use();
  } catch (const std::exception& e) {
    // Said under the lock: the lines of calls that end at once on several threads come in the order of the state.
    std::lock_guard lock(registryHealthGate_);
    if (registryHealth_.Failed(what)) {
      Log("registry-lost", {},
          "the registry cannot be used (" + std::string(what) + "): " + e.what() +
              "; new devices are refused as if the relay were full until it is back, while the devices online and "
              "their streams go on");
    }
    return false;
  }
  // The marks it missed meanwhile are still owed (OnlineMarks) and written in their turn.
  std::lock_guard lock(registryHealthGate_);
  if (registryHealth_.Succeeded(what)) {
    Log("registry-back", {}, "the registry can be used again: new devices are let in");
  }
  return true;
}

std::vector<std::string> RelayServer::OnlineIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> online;
  for (const auto& [id, session] : devices_) online.push_back(id);
  return online;
}

// ---- Accepting ----

asio::awaitable<void> RelayServer::AcceptLoopAsync(tcp::acceptor& acceptor, std::stop_token stop, std::string what,
                                                   AcceptHandler onAccepted) {
  int failures = 0;
  while (!stop.stop_requested() && acceptor.is_open()) {
    std::error_code failure;
    try {
      const asio::any_io_executor home = threads_.Next();
      tcp::socket socket = co_await AwaitStoppable(
          stop, [&acceptor, &home](auto token) { return acceptor.async_accept(home, token); });
      if (failures > 0) {
        Log("accept-resumed", {}, what + ": accepting again after " + std::to_string(failures) + " failed attempts");
        failures = 0;
      }
      onAccepted(std::move(socket));
      continue;
    } catch (const OperationCancelled&) {
      co_return;
    } catch (const std::system_error& e) {
      failure = e.code();
    }
    if (stop.stop_requested() || !acceptor.is_open()) co_return;
    // Out of descriptors, say: the connection stays in the backlog and the listener tries again after a pause.
    if (failures++ == 0) Log("accept-failed", {}, what + ": accept failed: " + failure.message() + "; retrying");
    co_await DelayAsync(options_.acceptRetryDelay, stop);
  }
}

std::optional<Quota::Hold> RelayServer::TakeConnection(const std::string& address, std::string_view who,
                                                       std::string_view device) {
  auto total = connections_.TryTake(kEverything);
  // Connections that have not yet proved anything give way to new ones before anybody is turned away.
  if (!total && newcomers_.EvictOldest()) total = connections_.TryTake(kEverything);
  if (!total) refusals_.Record(Refusal::ConnectionLimit, address, who, device);
  return total;
}

std::optional<Newcomers::Entry> RelayServer::AdmitNewcomer(const std::string& address) {
  auto total = TakeConnection(address);
  if (!total) return std::nullopt;
  return newcomers_.Enter(KeyOf(address), std::move(*total));
}

void RelayServer::OnDeviceConnection(tcp::socket socket) {
  std::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = remote.address().to_string();
  auto entry = AdmitNewcomer(address);
  if (!entry) return;  // the socket closes as it goes out of scope
  socket.set_option(tcp::no_delay(true), ec);
  auto home = socket.get_executor();
  Spawn(std::move(home), HandleConnectionAsync(std::move(socket), std::move(address), std::move(*entry)),
        "device connection");
}

asio::awaitable<void> RelayServer::HandleConnectionAsync(tcp::socket socket, std::string address,
                                                         Newcomers::Entry entry) {
  // Untrusted peers get one time limit over the handshake and the first frame together.
  NewcomerCut cut(stopAll_.get_token(), entry.Evicted());
  auto tls = std::make_unique<TlsByteStream>(std::move(socket), tls_, TlsRole::kServer);
  const auto started = std::chrono::steady_clock::now();
  try {
    co_await RunWithTimeout(cut.Token(), options_.handshakeTimeout,
                            [&tls](std::stop_token token) { return tls->HandshakeAsync(token); });
  } catch (const TimeoutError&) {
    refusals_.Record(Refusal::HandshakeTooSlow, address);
    co_return;
  } catch (const OperationCancelled&) {
    if (entry.Evicted().stop_requested()) refusals_.Record(Refusal::Displaced, address);
    co_return;
  } catch (const std::system_error& e) {
    RelayMetrics::Add(metrics_.tlsHandshakeFailures);
    refusals_.Record(Refusal::TlsHandshakeFailed, address, e.what());
    co_return;
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto left = std::max(options_.handshakeTimeout - spent, std::chrono::milliseconds(1));
  // Coroutine calls whose arguments are objects are made before the co_await (g++ 12 may destroy such arguments
  // twice inside a co_await expression).
  auto read = ReadFirstFrameAsync(std::make_unique<MessageChannel>(std::move(tls), Decoding::kExact), address,
                                  std::move(entry), cut.Token(), left);
  co_await std::move(read);
}

asio::awaitable<void> RelayServer::HandleFirstFrameAsync(std::unique_ptr<MessageChannel> channel, std::string address,
                                                         std::chrono::milliseconds limit) {
  auto entry = AdmitNewcomer(address);
  if (!entry) co_return;
  NewcomerCut cut(stopAll_.get_token(), entry->Evicted());
  auto read = ReadFirstFrameAsync(std::move(channel), address, std::move(*entry), cut.Token(), limit);
  co_await std::move(read);
}

asio::awaitable<void> RelayServer::ReadFirstFrameAsync(std::unique_ptr<MessageChannel> channel, std::string address,
                                                       Newcomers::Entry entry, std::stop_token stop,
                                                       std::chrono::milliseconds limit) {
  std::optional<ProtocolMessage> first;
  try {
    first = co_await RunWithTimeout(stop, limit, [&channel](std::stop_token token) {
      return channel->ReceiveAsync(token);
    });
  } catch (const TimeoutError&) {
    refusals_.Record(Refusal::HandshakeTooSlow, address);
  } catch (const OperationCancelled&) {
    if (entry.Evicted().stop_requested()) refusals_.Record(Refusal::Displaced, address);
  } catch (const ProtocolException& e) {
    refusals_.Record(Refusal::MalformedFirstFrame, address, e.what());
  } catch (const EndOfStreamError&) {
  } catch (const std::system_error& e) {
    refusals_.Record(Refusal::ConnectionLostEarly, address, e.what());
  }
  std::optional<Quota::Hold> total;
  if (first) total = entry.Graduate();
  if (!total) {
    co_await channel->DisposeAsync();
    co_return;
  }
  std::string key = KeyOf(address);
  auto dispatch =
      DispatchFirstFrameAsync(Peer{std::move(channel), std::move(address), std::move(key), std::move(*total)},
                              std::move(*first));
  co_await std::move(dispatch);
}

asio::awaitable<void> RelayServer::DispatchFirstFrameAsync(Peer peer, ProtocolMessage first) {
  if (auto* hello = std::get_if<Hello>(&first)) {
    // Devices behind one address (a carrier's NAT) share its bound on control connections.
    peer.perAddress = deviceConnections_.TryTake(peer.key);
    if (!peer.perAddress) {
      const std::string idHex = hello->deviceId.ToString(), detail = "device " + idHex;
      co_await RejectAsync(peer, RejectReason::RelayFull, Refusal::TooManyFromAddress, detail, idHex);
      co_return;
    }
    // A control connection lasts: it runs as work of its own, and what its handshake needed goes now.
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    Spawn(home, RunControlAsync(std::move(peer), std::move(*hello)), "control connection");
    co_return;
  }
  if (auto* attach = std::get_if<AttachStream>(&first)) {
    AttachedConnection connection{std::move(peer.channel), std::move(peer.total)};
    if (Attach(attach->token, connection, peer.address)) co_return;
    peer.channel = std::move(connection.channel);
  } else {
    refusals_.Record(Refusal::UnexpectedFirstFrame, peer.address, ToString(Kind(first)));
  }
  co_await peer.channel->DisposeAsync();
}

// ---- Control connections ----

asio::awaitable<void> RelayServer::RunControlAsync(Peer peer, Hello hello) {
  GaugeHold connected(metrics_.controlConnections);
  std::optional<Admission> admission = co_await AdmitDeviceAsync(peer, hello);
  if (!admission) co_return;
  const std::string idHex = hello.deviceId.ToString();
  std::shared_ptr<DeviceSession> session = co_await OpenSessionAsync(peer, idHex, *admission);
  if (!session) co_return;
  auto serve = ServeSessionAsync(session);
  co_await std::move(serve);
  auto close = CloseSessionAsync(session);
  co_await std::move(close);
}

asio::awaitable<std::optional<Admission>> RelayServer::AdmitDeviceAsync(Peer& peer, const Hello& hello) {
  const std::string idHex = hello.deviceId.ToString();
  if (hello.version != wire::kProtocolVersion) {
    const std::string version = "version " + std::to_string(hello.version);
    co_await RejectAsync(peer, RejectReason::UnsupportedVersion, Refusal::UnsupportedVersion, version, idHex);
    co_return std::nullopt;
  }
  std::optional<Admission> decided;
  std::optional<Refusal> limited;
  auto admit = registryLane_.RunAsync([&] {
    bool known = false;
    if (!UseRegistry("looking devices up", [&] { known = registry_.Knows(hello.deviceId); })) return false;
    if (!known) {
      std::lock_guard lock(mutex_);
      limited = RegistrationRefusal(peer.key);
      if (limited) return true;
    }
    // Two kinds: a known device's hello is mostly a read, a new one's always a write, and one working says nothing
    // of the other.
    return UseRegistry(known ? "admitting known devices" : "registering new devices", [&] {
      decided = registry_.Admit(hello.deviceId, hello.secret, [this, &idHex](std::uint16_t port) {
        std::lock_guard lock(mutex_);
        return PortIsFree(port, idHex);
      });
    });
  });
  const bool registryWorks = co_await std::move(admit);
  if (!registryWorks) {
    // Nothing can be decided about the device now: it is told the relay is full and tries again later.
    co_await RejectAsync(peer, RejectReason::RelayFull, Refusal::RegistryUnavailable, {}, idHex);
    co_return std::nullopt;
  }
  if (!decided) {
    co_await RejectAsync(peer, RejectReason::RateLimited, limited.value_or(Refusal::RegistrationRateLimited), {},
                         idHex);
    co_return std::nullopt;
  }
  const Admission admission = *decided;
  switch (admission.outcome) {
    case AdmitOutcome::Admitted:
      co_return admission;
    case AdmitOutcome::IdentityConflict:
      co_await RejectAsync(peer, RejectReason::IdentityConflict, Refusal::IdentityConflict, idHex, idHex);
      break;
    case AdmitOutcome::Banned:
      co_await RejectAsync(peer, RejectReason::Banned, Refusal::Banned, idHex, idHex);
      break;
    case AdmitOutcome::RegistryFull:
      co_await RejectAsync(peer, RejectReason::RelayFull, Refusal::RegistryFull, {}, idHex);
      break;
    case AdmitOutcome::NoFreePort:
      co_await RejectAsync(peer, RejectReason::RelayFull, Refusal::NoFreePort, {}, idHex);
      break;
  }
  co_return std::nullopt;
}

std::optional<Refusal> RelayServer::RegistrationRefusal(const std::string& key) {
  // The address's own bound first: an address over it takes nothing from what all addresses share.
  if (!registrations_.TryTake(key)) return Refusal::RegistrationRateLimited;
  if (!globalRegistrations_.TryTake(kEverything)) return Refusal::GlobalRegistrationRateLimited;
  return std::nullopt;
}

asio::awaitable<void> RelayServer::RejectAsync(Peer& peer, RejectReason reason, Refusal why, std::string_view detail,
                                               std::string_view device) {
  refusals_.Record(why, peer.address, detail, device);
  const ProtocolMessage refusal = Reject{reason};
  try {
    co_await RunWithTimeout(stopAll_.get_token(), options_.handshakeTimeout,
                            [&](std::stop_token token) { return peer.channel->SendAsync(refusal, token); });
  } catch (const std::exception&) {
    // the device is gone or does not read; the refusal is counted all the same
  }
  co_await peer.channel->DisposeAsync();
}

std::error_code RelayServer::Listen(tcp::acceptor& acceptor, std::uint16_t port) const {
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(options_.publicBind), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

bool RelayServer::CanBind(std::uint16_t port) const {
  tcp::acceptor probe(threads_.Main());
  std::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(options_.publicBind), port);
  probe.open(endpoint.protocol(), error);
  if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) probe.bind(endpoint, error);
  return !error;
}

bool RelayServer::PortIsFree(std::uint16_t port, const std::string& idHex) const {
  for (const auto& [id, session] : devices_) {
    if (session->Holds(port)) return id == idHex;  // held by this device's earlier session: about to be freed
  }
  return CanBind(port);
}

asio::awaitable<std::shared_ptr<RelayServer::DeviceSession>> RelayServer::OpenSessionAsync(
    Peer& peer, const std::string& idHex, const Admission& admission) {
  // A second control connection of the same device replaces the first; the streams it carries go on. The first
  // may live on another thread: its ports are closed there before this one binds them.
  const std::string replaced = "replaced by a new connection from " + peer.address;
  std::shared_ptr<DeviceSession> previous;
  {
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(idHex); found != devices_.end()) {
      previous = found->second;
      devices_.erase(found);
      CountOnline();
    }
  }
  if (previous) {
    // Made before the co_await: g++ 12 may destroy a temporary of a co_await expression twice.
    auto end = [this, previous, &replaced]() -> asio::awaitable<void> {
      EndSession(*previous, replaced);
      co_return;
    };
    auto ended = asio::co_spawn(previous->executor, std::move(end), asio::use_awaitable);
    co_await std::move(ended);
  }
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  tcp::acceptor listener(home);
  if (std::error_code error = Listen(listener, admission.port)) {
    const std::string detail = "port " + std::to_string(admission.port) + ": " + error.message();
    co_await RejectAsync(peer, RejectReason::Unexpected, Refusal::PublicPortUnavailable, detail, idHex);
    co_return nullptr;
  }
  auto session = std::make_shared<DeviceSession>(home, idHex, admission, std::move(peer), std::move(listener),
                                                 stopAll_.get_token());
  std::shared_ptr<DeviceSession> raced;
  OnlineMarks::Ticket marked;
  {
    std::lock_guard lock(mutex_);
    // Another connection of this device that came in meanwhile gives way to this one as well.
    if (auto found = devices_.find(idHex); found != devices_.end()) raced = found->second;
    devices_[idHex] = session;
    CountOnline();
    // Set under the lock: the registry's marks follow the device table in its order.
    marked = marks_.Set(idHex, true, session->cameBack);
  }
  if (raced) EndSessionLater(std::move(raced), replaced);
  // The device is welcomed once the registry counts it as online (its mark written, or covered while it is
  // owed), or once writing the mark has failed: what the relay reports and its registry agree, and no device
  // that is served can be forgotten.
  auto counted = marks_.CountedOnlineAsync(std::move(marked));
  co_await std::move(counted);
  co_return session;
}

asio::awaitable<void> RelayServer::ServeSessionAsync(std::shared_ptr<DeviceSession> session) {
  std::string online = "device " + session->idHex + " online at " + options_.publicHost + ":" +
                       std::to_string(session->port) + " from " + session->peer.address;
  if (session->port != session->registeredPort) {
    online += " (a stand-in: its port " + std::to_string(session->registeredPort) + " is held by another program)";
  }
  Log("device-online", session->idHex, online,
      {{"port", std::to_string(session->port), true},
       {"registeredPort", std::to_string(session->registeredPort), true},
       {"address", session->peer.address}});
  try {
    const ProtocolMessage welcome = Welcome{session->port, options_.publicHost};
    co_await SendToDeviceAsync(*session, welcome);
    session->nextPing = std::chrono::steady_clock::now() + options_.pingInterval;
    ScheduleKeepAlive(session);
    if (session->provisional && !session->cameBack) ConfirmReservationLater(session);
    StartPublicListener(session, session->listener);
    if (session->port != session->registeredPort) {
      session->tasks.Spawn(ReclaimRegisteredPortAsync(session), EndOnFailure(session));
    }
    co_await ReceiveLoopAsync(*session);
  } catch (const TimeoutError&) {
    EndSession(*session, "silent too long");
  } catch (const OperationCancelled&) {
    EndSession(*session, "cancelled");
  } catch (const ProtocolException& e) {
    refusals_.Record(Refusal::FrameOutOfPlace, session->peer.address, e.what());
    EndSession(*session, e.what());
  } catch (const std::exception& e) {
    EndSession(*session, e.what());
  }
}

asio::awaitable<void> RelayServer::ReceiveLoopAsync(DeviceSession& session) {
  for (;;) {
    // The keep-alive timer ends a session that stays silent too long while it is listened to.
    session.listening = true;
    ProtocolMessage message = co_await session.peer.channel->ReceiveAsync(session.stop.get_token());
    session.listening = false;
    session.lastHeard = std::chrono::steady_clock::now();
    if (auto* ping = std::get_if<Ping>(&message)) {
      const ProtocolMessage pong = Pong{ping->value};
      co_await SendToDeviceAsync(session, pong);
    } else if (!std::holds_alternative<Pong>(message)) {
      // Welcome, Reject and OpenStream are the relay's to send; a hello or an attach belongs first on a connection.
      throw ProtocolException(ToString(Kind(message)) + " on a control connection");
    }
  }
}

asio::awaitable<void> RelayServer::SendToDeviceAsync(DeviceSession& session, const ProtocolMessage& message) {
  // A device that stops reading must not hold the relay's writes, and with them its port and waiting clients.
  try {
    co_await RunWithTimeout(session.stop.get_token(), options_.idleTimeout, [&](std::stop_token token) {
      return session.peer.channel->SendAsync(message, token);
    });
  } catch (const TimeoutError&) {
    EndSession(session, "not taking its frames");
    throw;
  }
}

void RelayServer::EndSession(DeviceSession& session, std::string reason) {
  if (session.endReason.empty()) session.endReason = std::move(reason);
  session.stop.request_stop();
  std::error_code ignored;
  session.listener.close(ignored);
  session.keepAlive.cancel();
  session.confirm.cancel();
  session.reclaimedOpen = false;
  session.reclaimed.close(ignored);
}

void RelayServer::EndSessionLater(std::shared_ptr<DeviceSession> session, std::string reason) {
  auto home = session->executor;
  asio::post(home, [this, session = std::move(session), reason = std::move(reason)]() mutable {
    EndSession(*session, std::move(reason));
  });
}

asio::awaitable<void> RelayServer::CloseSessionAsync(std::shared_ptr<DeviceSession> session) {
  EndSession(*session, "ended");
  co_await session->tasks.WaitAllAsync();
  std::optional<OnlineMarks::Ticket> marked;
  {
    std::lock_guard lock(mutex_);
    // A session that was replaced leaves its device online in the newer one. Set under the lock: the registry's
    // marks follow the device table in its order.
    const auto current = devices_.find(session->idHex);
    if (current == devices_.end() || current->second == session) marked = marks_.Set(session->idHex, false);
  }
  // The device leaves the table once its mark has been tried, so that what the relay reports and its registry
  // agree.
  if (marked) {
    auto tried = marks_.TriedAsync(std::move(*marked));
    co_await std::move(tried);
  }
  {
    std::lock_guard lock(mutex_);
    if (auto current = devices_.find(session->idHex); current != devices_.end() && current->second == session) {
      devices_.erase(current);
      CountOnline();
    }
  }
  Log("device-offline", session->idHex, "device " + session->idHex + " offline: " + session->endReason,
      {{"reason", session->endReason}});
  co_await session->peer.channel->DisposeAsync();
}

TaskGroup::ErrorHandler RelayServer::EndOnFailure(std::shared_ptr<DeviceSession> session) {
  return [this, session = std::move(session)](std::exception_ptr error) {
    if (!IsCancellation(error)) EndSession(*session, TextOf(error));
  };
}

// The keep-alive and the public ports of a session wait with callbacks rather than coroutines: an idle device
// then holds no coroutine frames for them, and a relay holds thousands of idle devices.

void RelayServer::ScheduleKeepAlive(std::shared_ptr<DeviceSession> session) {
  session->keepAlive.expires_at(std::min(session->nextPing, session->lastHeard + options_.idleTimeout));
  session->keepAlive.async_wait([this, session](std::error_code error) {
    if (error || session->stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!session->listening) session->lastHeard = now;  // busy answering: not the device's silence
    if (now >= session->lastHeard + options_.idleTimeout) {
      EndSession(*session, "silent too long");
    } else if (now >= session->nextPing) {
      session->tasks.Spawn(SendPingAsync(session), EndOnFailure(session));
    } else {
      ScheduleKeepAlive(session);  // heard from since the wait began
    }
  });
}

asio::awaitable<void> RelayServer::SendPingAsync(std::shared_ptr<DeviceSession> session) {
  const auto now = std::chrono::steady_clock::now();
  const ProtocolMessage ping =
      Ping{std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
  co_await SendToDeviceAsync(*session, ping);
  session->nextPing = now + options_.pingInterval;
  ScheduleKeepAlive(std::move(session));
}

void RelayServer::ConfirmReservationLater(const std::shared_ptr<DeviceSession>& session) {
  session->confirm.expires_after(options_.provisionalOnline);
  session->confirm.async_wait([this, session](std::error_code error) {
    if (error || session->stop.stop_requested()) return;
    registryLane_.Post([this, idHex = session->idHex] {
      UseRegistry("keeping the port of a device online long enough", [&] { registry_.ConfirmReservation(idHex); });
    });
  });
}

void RelayServer::StartPublicListener(const std::shared_ptr<DeviceSession>& session, tcp::acceptor& listener) {
  AcceptRemoteClient(session, listener, 0);
}

void RelayServer::AcceptRemoteClient(std::shared_ptr<DeviceSession> session, tcp::acceptor& listener, int failures) {
  if (session->stop.stop_requested() || !listener.is_open()) return;
  listener.async_accept([this, session, &listener, failures](std::error_code error, tcp::socket client) {
    if (session->stop.stop_requested() || !listener.is_open()) return;
    const auto what = [&] {
      return "public port " + std::to_string(listener.local_endpoint().port()) + " of device " + session->idHex;
    };
    if (!error) {
      if (failures > 0) {
        Log("accept-resumed", session->idHex,
            what() + ": accepting again after " + std::to_string(failures) + " failed attempts");
      }
      OnRemoteClient(session, std::move(client));
      AcceptRemoteClient(session, listener, 0);
      return;
    }
    // Out of descriptors, say: the connection stays in the backlog and the port tries again after a pause.
    if (failures == 0) {
      Log("accept-failed", session->idHex, what() + ": accept failed: " + error.message() + "; retrying");
    }
    auto pause = std::make_shared<asio::steady_timer>(listener.get_executor(), options_.acceptRetryDelay);
    pause->async_wait([this, session, &listener, failures, pause](std::error_code) {
      AcceptRemoteClient(session, listener, failures + 1);
    });
  });
}

asio::awaitable<void> RelayServer::ReclaimRegisteredPortAsync(std::shared_ptr<DeviceSession> session) {
  for (;;) {
    co_await DelayAsync(options_.portReclaimInterval, session->stop.get_token());
    {
      std::lock_guard lock(mutex_);
      if (!PortIsFree(session->registeredPort, session->idHex)) continue;
    }
    if (Listen(session->reclaimed, session->registeredPort)) continue;
    session->reclaimedOpen = true;
    Log("device-port-reclaimed", session->idHex,
        "device " + session->idHex + " is back on its port " + std::to_string(session->registeredPort) +
            " (and still at " + std::to_string(session->port) + " until it reconnects)",
        {{"port", std::to_string(session->registeredPort), true}});
    StartPublicListener(session, session->reclaimed);
    co_return;
  }
}

// ---- Remote clients and their streams ----

std::optional<Quota::Hold> RelayServer::Take(Quota& quota, const std::string& key, Refusal why,
                                             const std::string& address, const DeviceSession& session) {
  auto hold = quota.TryTake(key);
  if (!hold) refusals_.Record(why, address, RemoteClientOf(session), session.idHex);
  return hold;
}

std::string RelayServer::RemoteClientOf(const DeviceSession& session) {
  return "remote client of device " + session.idHex + " at port " + std::to_string(session.port);
}

void RelayServer::OnRemoteClient(const std::shared_ptr<DeviceSession>& session, tcp::socket client) {
  std::error_code ec;
  auto remote = client.remote_endpoint(ec);
  if (ec) return;
  const std::string address = remote.address().to_string();
  const std::string key = AddressKey(remote.address());
  auto total = TakeConnection(address, RemoteClientOf(*session), session->idHex);
  if (!total) return;
  auto perAddress = Take(remoteClients_, key, Refusal::TooManyRemoteClients, address, *session);
  if (!perAddress) return;
  auto stream = Take(streamsPerDevice_, session->idHex, Refusal::TooManyStreamsForDevice, address, *session);
  if (!stream) return;
  auto pendingForDevice = Take(pendingPerDevice_, session->idHex, Refusal::TooManyPendingForDevice, address, *session);
  if (!pendingForDevice) return;
  auto pendingFromAddress = Take(pendingPerAddress_, key, Refusal::TooManyPendingFromAddress, address, *session);
  if (!pendingFromAddress) return;
  client.set_option(tcp::no_delay(true), ec);
  RemoteClientHolds holds{std::move(*total), std::move(*perAddress), std::move(*stream),
                          RemoteClientHolds::WaitingPlace{std::move(*pendingForDevice), std::move(*pendingFromAddress),
                                                          GaugeHold(metrics_.streamsWaiting)}};
  session->tasks.Spawn(ServeRemoteClientAsync(session, std::move(client), address, std::move(holds)));
}

asio::awaitable<void> RelayServer::ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session, tcp::socket client,
                                                          std::string address, RemoteClientHolds holds) {
  const StreamToken token = StreamToken::NewRandom();
  const std::string tokenHex = token.ToString();
  auto pending = std::make_shared<PendingStream>(session->executor);
  {
    std::lock_guard lock(mutex_);
    pending_[tokenHex] = pending;
  }
  try {
    const ProtocolMessage open = OpenStream{token};
    co_await SendToDeviceAsync(*session, open);
    co_await AwaitAttachAsync(*session, *pending, client, holds);
  } catch (const std::exception&) {
    // the session ended; the remote client is closed below
  }
  // Taken together with the entry's removal: an attach either came before (and is relayed, even when the time
  // was up just then) or finds no entry.
  std::optional<AttachedConnection> attached;
  std::shared_ptr<std::stop_source> cut;
  {
    std::lock_guard lock(mutex_);
    pending_.erase(tokenHex);
    attached = std::move(pending->attached);
    if (attached) cut = StreamCutOf(session->idHex);
  }
  if (pending->timedOut && !attached) {
    RelayMetrics::Add(metrics_.attachTimeouts);
    refusals_.Record(Refusal::StreamNotAttachedInTime, address, "device " + session->idHex, session->idHex);
  }
  if (!attached) co_return;  // the client closes as it goes out of scope
  holds.waiting.reset();
  // The stream belongs to the relay from here on, not to the session: it runs until one side ends it, on the
  // thread of the device's stream connection, where the remote client moves too.
  auto home = attached->channel->Stream().Executor();
  std::error_code error;
  const auto protocol = client.local_endpoint(error).protocol();
  if (error) co_return;
  tcp::socket moved(home, protocol, client.release());
  Spawn(home, RelayStreamAsync(std::move(moved), std::move(pending->early), std::move(*attached), std::move(holds),
                               std::move(cut)),
        "relayed stream");
}

asio::awaitable<void> RelayServer::AwaitAttachAsync(DeviceSession& session, PendingStream& pending,
                                                    tcp::socket& client, RemoteClientHolds& holds) {
  using namespace asio::experimental::awaitable_operators;
  std::stop_callback sessionEnded(session.stop.get_token(), StopRequest{&pending.done});
  // Neither raises, and each ends the other when it is over.
  co_await (WaitForAttachAsync(pending) && WatchDepartureAsync(pending, client, holds));
}

asio::awaitable<void> RelayServer::WaitForAttachAsync(PendingStream& pending) {
  try {
    co_await RunWithTimeout(pending.done.get_token(), options_.attachTimeout,
                            [this, &pending](std::stop_token stop) -> asio::awaitable<void> {
                              while (!HasAttached(pending)) {
                                try {
                                  co_await AwaitStoppable(stop, [&](auto t) { return pending.wake.async_wait(t); });
                                } catch (const OperationCancelled&) {
                                  throw;
                                } catch (const std::system_error&) {
                                  // woken by Attach
                                }
                              }
                            });
  } catch (const TimeoutError&) {
    pending.timedOut = true;
  } catch (const std::exception&) {
    // the client left, or the session ended
  }
  pending.done.request_stop();
}

asio::awaitable<void> RelayServer::WatchDepartureAsync(PendingStream& pending, tcp::socket& client,
                                                      RemoteClientHolds& holds) {
  // What the client sends while it waits is taken off its socket at once: a socket left readable would end every
  // wait at once, and the client's end is seen behind its bytes. One that goes on speaking past the limit is
  // watched no further; the kernel keeps the rest until the stream is relayed.
  std::error_code error;
  client.non_blocking(true, error);
  try {
    while (!error || error == asio::error::would_block) {
      if (pending.early.size() >= kEarlyBytesLimit) co_return;
      co_await AwaitStoppable(pending.done.get_token(),
                              [&client](auto token) { return client.async_wait(tcp::socket::wait_read, token); });
      error.clear();
      ReadWaitingBytes(client, pending.early, kEarlyBytesLimit, error);
    }
  } catch (const std::exception&) {
    co_return;  // the wait is over
  }
  if (error != asio::error::eof || pending.early.empty()) {
    pending.departed = true;
    pending.done.request_stop();
    co_return;
  }
  // It spoke, then ended its sending: a request waiting for its answer (nc -N, HTTP/1.0) looks just like a client
  // that has gone. It gives its waiting place back at once either way, and is still relayed if its device attaches
  // in time.
  holds.waiting.reset();
}

asio::awaitable<void> RelayServer::RelayStreamAsync(tcp::socket client, protocol::Bytes early,
                                                    AttachedConnection attached,
                                                    RemoteClientHolds /*holds: released when the stream ends*/,
                                                    std::shared_ptr<std::stop_source> deviceCut) {
  // Ends when the relay stops or its device is cut off.
  std::stop_source stop;
  std::stop_callback<StopRequest> relayStopping(stopAll_.get_token(), StopRequest{&stop});
  std::stop_callback<StopRequest> deviceCutOff(deviceCut->get_token(), StopRequest{&stop});
  TcpByteStream remote(std::move(client));
  RelayMetrics::Add(metrics_.streamsOpened);
  GaugeHold active(metrics_.streamsActive);
  const RelayLimits limits{.drainTimeout = options_.streamDrainTimeout, .idleTimeout = options_.streamIdleTimeout};
  const bool delivered = co_await DeliverEarlyBytesAsync(attached.channel->Stream(), early, stop.get_token());
  protocol::Bytes().swap(early);  // its room is not kept for the stream's whole life
  if (delivered) {
    co_await RelayAsync(remote, attached.channel->Stream(), stop.get_token(),
                        RelayCounters{&metrics_.bytesToDevice, &metrics_.bytesFromDevice}, limits);
  }
  co_await remote.CloseAsync();
  co_await attached.channel->DisposeAsync();
}

asio::awaitable<bool> RelayServer::DeliverEarlyBytesAsync(ByteStream& device, const protocol::Bytes& early,
                                                         std::stop_token stop) {
  if (early.empty()) co_return true;
  try {
    co_await device.WriteAllAsync(early, stop);
    co_await device.FlushAsync(stop);
  } catch (const std::exception&) {
    co_return false;  // the stream connection failed or the relay stops: both sides are closed
  }
  RelayMetrics::Add(metrics_.bytesToDevice, early.size());
  co_return true;
}

bool RelayServer::HasAttached(PendingStream& pending) {
  std::lock_guard lock(mutex_);
  return pending.attached.has_value();
}

std::shared_ptr<std::stop_source> RelayServer::StreamCutOf(const std::string& idHex) {
  auto& entry = streamCuts_[idHex];
  auto cut = entry.lock();
  if (!cut) {
    cut = std::make_shared<std::stop_source>();
    entry = cut;
  }
  return cut;
}

bool RelayServer::Attach(const StreamToken& token, AttachedConnection& connection, const std::string& address) {
  std::shared_ptr<PendingStream> pending;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(token.ToString());
    if (found != pending_.end() && !found->second->attached && !found->second->done.stop_requested()) {
      pending = found->second;
      pending->attached = std::move(connection);
    }
  }
  if (!pending) {
    refusals_.Record(Refusal::UnknownToken, address);
    return false;
  }
  // The waiting client's timer belongs to its device's thread.
  auto home = pending->wake.get_executor();
  asio::post(home, [pending] { pending->wake.cancel(); });
  return true;
}

// ---- Housekeeping ----

asio::awaitable<void> RelayServer::HousekeepingAsync() {
  auto lastTouch = std::chrono::steady_clock::now();
  for (;;) {
    co_await DelayAsync(options_.refusalSummaryInterval, stopAll_.get_token());
    refusals_.Summarise();
    {
      std::lock_guard lock(mutex_);
      registrations_.ForgetRested();
    }
    if (std::chrono::steady_clock::now() - lastTouch < kTouchInterval) continue;
    const std::vector<std::string> online = OnlineIds();
    auto touch = registryLane_.RunAsync(
        [&] { return UseRegistry("recording which devices were seen", [&] { registry_.Touch(online); }); });
    // One that failed is tried again at the next round, not an hour later.
    if (co_await std::move(touch)) lastTouch = std::chrono::steady_clock::now();
  }
}

asio::awaitable<void> RelayServer::BanWatchAsync() {
  bool lastFailed = false;
  for (;;) {
    co_await DelayAsync(options_.banCheckInterval, stopAll_.get_token());
    {
      std::lock_guard lock(mutex_);
      std::erase_if(streamCuts_, [](const auto& entry) { return entry.second.expired(); });
      // With nobody to cut off, nothing is read; a read that failed is tried again all the same, until it works.
      if (devices_.empty() && streamCuts_.empty() && !lastFailed) continue;
    }
    std::set<std::string> banned;
    auto read = registryLane_.RunAsync(
        [&] { return UseRegistry("reading which devices are banned", [&] { banned = registry_.BannedIds(); }); });
    lastFailed = !co_await std::move(read);
    if (lastFailed) continue;
    std::lock_guard lock(mutex_);
    for (const auto& idHex : banned) CutOff(idHex);
  }
}

asio::awaitable<void> RelayServer::CountRegisteredAsync() {
  for (;;) {
    auto count = registryLane_.RunAsync([this] {
      // In a fleet, the other relays count this one's online marks only while it says it runs.
      UseRegistry("saying this relay runs", [&] { registry_.MarkAlive(); });
      UseRegistry("counting the registered devices",
                  [&] { RelayMetrics::Set(metrics_.devicesRegistered, registry_.DeviceCount()); });
      WatchStorage();
    });
    co_await std::move(count);
    co_await DelayAsync(options_.registryCountInterval, stopAll_.get_token());
  }
}

void RelayServer::WatchStorage() {
  std::string problem = registry_.StorageProblem();
  if (problem == storageProblem_) return;
  if (!problem.empty()) {
    Log("registry-storage", {}, problem);
  } else {
    Log("registry-storage", {}, "the registry is in its place again");
  }
  storageProblem_ = std::move(problem);
}

void RelayServer::CutOff(const std::string& idHex) {
  if (auto found = devices_.find(idHex); found != devices_.end()) {
    auto home = found->second->executor;
    asio::post(home, [this, session = found->second] {
      if (!session->endReason.empty()) return;
      Log("banned", session->idHex,
          "device " + session->idHex + " is banned: closing its connection, its ports and its streams");
      EndSession(*session, "banned");
    });
  }
  if (auto cut = streamCuts_.find(idHex); cut != streamCuts_.end()) {
    if (auto streams = cut->second.lock()) streams->request_stop();
    streamCuts_.erase(cut);
  }
}

}  // namespace quorvel::relay
