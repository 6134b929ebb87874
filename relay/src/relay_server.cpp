#include "quorvel/relay/relay_server.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <iomanip>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/tcp_byte_stream.h"
#include "quorvel/protocol/tls_byte_stream.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace quorvel::protocol;

constexpr std::uint8_t kProtocolVersion = 1;

// One device online: its control channel, its public listener and the streams it carries.
struct RelayServer::DeviceSession {
  DeviceSession(asio::io_context& io, std::string id, std::uint16_t port, std::unique_ptr<MessageChannel> channel,
                std::stop_token parent)
      : idHex(std::move(id)),
        port(port),
        channel(std::move(channel)),
        listener(io),
        link(parent, [this] { stop.request_stop(); }) {}
  std::string idHex;
  std::uint16_t port;
  std::unique_ptr<MessageChannel> channel;
  tcp::acceptor listener;
  std::stop_source stop;
  std::stop_callback<std::function<void()>> link;
  int pendingStreams = 0;
  int activeStreams = 0;
};

// A remote client waiting for the device to attach its stream; Attach hands the connection over and wakes it.
struct RelayServer::PendingStream {
  explicit PendingStream(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::unique_ptr<MessageChannel> attached;
};

namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::ostringstream text;
  text << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return text.str();
}

}  // namespace

RelayServer::RelayServer(asio::io_context& io, RelayOptions options, asio::ssl::context& tls,
                         DeviceRegistry& registry, std::ostream& log)
    : io_(io), options_(std::move(options)), tls_(tls), registry_(registry), log_(log), acceptor_(io) {}

RelayServer::~RelayServer() { Stop(); }

void RelayServer::Start() {
  tcp::endpoint endpoint(asio::ip::make_address(options_.listenHost), options_.listenPort);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  Spawn(AcceptDevicesAsync(), "device listener");
}

void RelayServer::Stop() {
  stopAll_.request_stop();
  std::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, session] : devices_) session->listener.close(ignored);
}

void RelayServer::Refuse(const std::string& reason, const std::string& address) {
  ++refusals_[reason];
  log_ << Now() << " refused " << address << ": " << reason << " (" << refusals_[reason] << " so far)" << std::endl;
}

void RelayServer::Spawn(asio::awaitable<void> work, const char* what) {
  // Each connection logs its own failure, so one bad peer never stops anything else.
  asio::co_spawn(io_, std::move(work), [this, what](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
    } catch (const std::exception& e) {
      log_ << Now() << " " << what << " ended: " << e.what() << std::endl;
    }
  });
}

bool RelayServer::PortIsFree(std::uint16_t port, const std::string& idHex) const {
  for (const auto& [id, session] : devices_) {
    if (session->port == port) return id == idHex;  // held by this device's previous connection: about to be freed
  }
  tcp::acceptor probe(io_);
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(options_.publicBind), port);
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  return !ec;
}

asio::awaitable<void> RelayServer::AcceptDevicesAsync() {
  for (;;) {
    tcp::socket socket = co_await AwaitStoppable(stopAll_.get_token(), [this](auto token) {
      return acceptor_.async_accept(token);
    });
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;
    std::string address = remote.address().to_string();
    if (connectionsPerAddress_[address] >= options_.maxConnectionsPerAddress) {
      Refuse("too many connections from one address", address);
      continue;  // the socket closes as it goes out of scope
    }
    socket.set_option(tcp::no_delay(true), ec);
    Spawn(HandleConnectionAsync(std::move(socket), address), "device connection");
  }
}

asio::awaitable<void> RelayServer::HandleConnectionAsync(tcp::socket socket, std::string address) {
  ++connectionsPerAddress_[address];
  struct Release {
    std::map<std::string, int>& counts;
    std::string address;
    ~Release() {
      if (--counts[address] == 0) counts.erase(address);
    }
  } release{connectionsPerAddress_, address};

  auto tls = std::make_unique<TlsByteStream>(std::move(socket), tls_, TlsRole::kServer);
  std::unique_ptr<MessageChannel> channel;
  const auto started = std::chrono::steady_clock::now();
  try {
    // Untrusted peers get one time limit over the handshake and the first frame together.
    co_await RunWithTimeout(stopAll_.get_token(), options_.handshakeTimeout,
                            [&](std::stop_token token) -> asio::awaitable<void> {
                              co_await tls->HandshakeAsync(token);
                              channel = std::make_unique<MessageChannel>(std::move(tls));
                            });
  } catch (const TimeoutError&) {
    Refuse("handshake or first frame too slow", address);
    co_return;
  } catch (const std::system_error& e) {
    Refuse(std::string("TLS handshake failed: ") + e.what(), address);
    co_return;
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto left = std::max(options_.handshakeTimeout - spent, std::chrono::milliseconds(1));
  co_await HandleFirstFrameAsync(std::move(channel), address, left);
}

asio::awaitable<void> RelayServer::HandleFirstFrameAsync(std::unique_ptr<MessageChannel> channel, std::string address,
                                                         std::chrono::milliseconds limit) {
  ProtocolMessage first;
  try {
    first = co_await RunWithTimeout(stopAll_.get_token(), limit,
                                    [&](std::stop_token token) { return channel->ReceiveAsync(token); });
  } catch (const TimeoutError&) {
    Refuse("handshake or first frame too slow", address);
    co_return;
  } catch (const ProtocolException& e) {
    Refuse(std::string("malformed first frame: ") + e.what(), address);
    co_return;
  } catch (const EndOfStreamError&) {
    co_return;
  } catch (const std::system_error& e) {
    Refuse(std::string("connection failed before its first frame: ") + e.what(), address);
    co_return;
  }

  if (auto* hello = std::get_if<Hello>(&first)) {
    co_await RunControlAsync(std::move(channel), std::move(*hello), address);
  } else if (auto* attach = std::get_if<AttachStream>(&first)) {
    Attach(attach->token, std::move(channel), address);
  } else {
    Refuse("unexpected first frame " + ToString(Kind(first)), address);
  }
  if (channel) co_await channel->DisposeAsync();
}

void RelayServer::Attach(const StreamToken& token, std::unique_ptr<MessageChannel> channel,
                         const std::string& address) {
  auto found = pending_.find(token.ToString());
  if (found == pending_.end() || found->second->attached) {
    Refuse("stream attach with an unknown token", address);
    return;  // the channel closes as it goes out of scope
  }
  found->second->attached = std::move(channel);
  found->second->wake.cancel();
}

asio::awaitable<void> RelayServer::RunControlAsync(std::unique_ptr<MessageChannel> channel, Hello hello,
                                                   std::string address) {
  auto reject = [&](RejectReason reason, const std::string& why) -> asio::awaitable<void> {
    Refuse(why, address);
    const ProtocolMessage refusal = Reject{reason};
    try {
      co_await channel->SendAsync(refusal, stopAll_.get_token());
    } catch (const std::exception&) {
      // the device is gone already; the refusal is counted all the same
    }
    co_await channel->DisposeAsync();
  };
  if (hello.version != kProtocolVersion) {
    co_await reject(RejectReason::UnsupportedVersion, "unsupported protocol version " + std::to_string(hello.version));
    co_return;
  }
  const std::string idHex = hello.deviceId.ToString();
  Admission admission = registry_.Admit(hello.deviceId, hello.secret,
                                        [this, &idHex](std::uint16_t port) { return PortIsFree(port, idHex); });
  if (admission.outcome == AdmitOutcome::IdentityConflict) {
    co_await reject(RejectReason::IdentityConflict, "identity conflict for device " + idHex);
    co_return;
  }
  if (admission.outcome != AdmitOutcome::Admitted) {
    co_await reject(RejectReason::RelayFull, admission.outcome == AdmitOutcome::RegistryFull ? "registry full"
                                                                                             : "no free public port");
    co_return;
  }

  // A second control connection of the same device replaces the first.
  if (auto previous = devices_.find(idHex); previous != devices_.end()) {
    std::error_code ignored;
    previous->second->stop.request_stop();
    previous->second->listener.close(ignored);
    devices_.erase(previous);
  }

  auto session = std::make_shared<DeviceSession>(io_, idHex, admission.port, std::move(channel), stopAll_.get_token());
  std::error_code bindError;
  tcp::endpoint endpoint(asio::ip::make_address(options_.publicBind), admission.port);
  session->listener.open(endpoint.protocol(), bindError);
  if (!bindError) session->listener.set_option(tcp::acceptor::reuse_address(true), bindError);
  if (!bindError) session->listener.bind(endpoint, bindError);
  if (!bindError) session->listener.listen(asio::socket_base::max_listen_connections, bindError);
  if (bindError) {
    channel = std::move(session->channel);
    co_await reject(RejectReason::Unexpected, "public port unavailable: " + bindError.message());
    co_return;
  }
  devices_[idHex] = session;
  log_ << Now() << " device " << idHex << " online at " << options_.publicHost << ":" << admission.port << " from "
       << address << std::endl;

  try {
    const ProtocolMessage welcome = Welcome{admission.port, options_.publicHost};
    co_await session->channel->SendAsync(welcome, session->stop.get_token());
    Spawn(KeepAliveAsync(session), "keep-alive");
    Spawn(AcceptRemoteClientsAsync(session), "public listener");
    for (;;) {
      ProtocolMessage message = co_await RunWithTimeout(
          session->stop.get_token(), options_.idleTimeout,
          [&](std::stop_token token) { return session->channel->ReceiveAsync(token); });
      if (auto* ping = std::get_if<Ping>(&message)) {
        const ProtocolMessage pong = Pong{ping->value};
        co_await session->channel->SendAsync(pong, session->stop.get_token());
      }
    }
  } catch (const TimeoutError&) {
    log_ << Now() << " device " << idHex << " silent too long" << std::endl;
  } catch (const std::exception& e) {
    log_ << Now() << " device " << idHex << " control connection ended: " << e.what() << std::endl;
  }
  session->stop.request_stop();
  std::error_code ignored;
  session->listener.close(ignored);
  if (auto current = devices_.find(idHex); current != devices_.end() && current->second == session) {
    devices_.erase(current);
  }
  co_await session->channel->DisposeAsync();
}

asio::awaitable<void> RelayServer::KeepAliveAsync(std::shared_ptr<DeviceSession> session) {
  for (;;) {
    co_await DelayAsync(options_.pingInterval, session->stop.get_token());
    const ProtocolMessage ping =
        Ping{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()};
    co_await session->channel->SendAsync(ping, session->stop.get_token());
  }
}

asio::awaitable<void> RelayServer::AcceptRemoteClientsAsync(std::shared_ptr<DeviceSession> session) {
  for (;;) {
    tcp::socket client = co_await AwaitStoppable(session->stop.get_token(), [&session](auto token) {
      return session->listener.async_accept(token);
    });
    std::error_code ec;
    auto remote = client.remote_endpoint(ec);
    std::string address = ec ? "unknown" : remote.address().to_string();
    if (session->pendingStreams >= options_.maxPendingStreamsPerDevice) {
      Refuse("too many pending streams for device " + session->idHex, address);
      continue;
    }
    if (session->activeStreams >= options_.maxStreamsPerDevice) {
      Refuse("too many streams for device " + session->idHex, address);
      continue;
    }
    client.set_option(tcp::no_delay(true), ec);
    Spawn(ServeRemoteClientAsync(session, std::move(client)), "remote client");
  }
}

asio::awaitable<void> RelayServer::ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session,
                                                          tcp::socket client) {
  const StreamToken token = StreamToken::NewRandom();
  const std::string tokenHex = token.ToString();
  auto pending = std::make_shared<PendingStream>(io_);
  pending_[tokenHex] = pending;
  ++session->pendingStreams;
  std::unique_ptr<MessageChannel> attached;
  try {
    const ProtocolMessage open = OpenStream{token};
    co_await session->channel->SendAsync(open, session->stop.get_token());
    co_await RunWithTimeout(session->stop.get_token(), options_.attachTimeout,
                            [&](std::stop_token stop) -> asio::awaitable<void> {
                              while (!pending->attached) {
                                try {
                                  co_await AwaitStoppable(stop, [&](auto t) { return pending->wake.async_wait(t); });
                                } catch (const OperationCancelled&) {
                                  throw;
                                } catch (const std::system_error&) {
                                  // woken by Attach
                                }
                              }
                            });
    attached = std::move(pending->attached);
  } catch (const TimeoutError&) {
    Refuse("stream not attached in time for device " + session->idHex, "remote client");
  } catch (const std::exception& e) {
    log_ << Now() << " remote client of device " << session->idHex << " dropped: " << e.what() << std::endl;
  }
  pending_.erase(tokenHex);
  --session->pendingStreams;
  if (!attached) co_return;

  ++session->activeStreams;
  TcpByteStream remote(std::move(client));
  co_await RelayAsync(remote, attached->Stream(), session->stop.get_token());
  --session->activeStreams;
  co_await remote.CloseAsync();
  co_await attached->DisposeAsync();
}

}  // namespace quorvel::relay
