#include "quorvel/relay/device_listener.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/tls_byte_stream.h"
#include "quorvel/relay/device_admission.h"
#include "quorvel/relay/stop_request.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace quorvel::protocol;

namespace {

// What the log calls the device port's accepting.
constexpr const char* kListenerName = "device listener";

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

}  // namespace

DeviceListener::DeviceListener(RelayContext& relay, asio::ssl::context& tls, DeviceSessions& sessions,
                               StreamPairing& pairing)
    : relay_(relay),
      tls_(tls),
      sessions_(sessions),
      pairing_(pairing),
      acceptor_(relay.threads.Main().get_executor()),
      deviceConnections_(relay.options.maxConnectionsPerAddress) {}

void DeviceListener::Start() {
  tcp::endpoint endpoint(asio::ip::make_address(relay_.options.listenHost), relay_.options.listenPort);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  relay_.Spawn(acceptor_.get_executor(), AcceptLoopAsync(relay_.Stopping()), kListenerName);
}

void DeviceListener::Stop() {
  asio::post(acceptor_.get_executor(), [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<void> DeviceListener::AcceptLoopAsync(std::stop_token stop) {
  const std::string what = kListenerName;
  int failures = 0;
  while (!stop.stop_requested() && acceptor_.is_open()) {
    std::error_code failure;
    try {
      const asio::any_io_executor home = relay_.threads.Next();
      tcp::socket socket =
          co_await AwaitStoppable(stop, [this, &home](auto token) { return acceptor_.async_accept(home, token); });
      if (failures > 0) {
        relay_.Log("accept-resumed", {},
                   what + ": accepting again after " + std::to_string(failures) + " failed attempts");
        failures = 0;
      }
      OnConnection(std::move(socket));
      continue;
    } catch (const OperationCancelled&) {
      co_return;
    } catch (const std::system_error& e) {
      failure = e.code();
    }
    if (stop.stop_requested() || !acceptor_.is_open()) co_return;
    // Out of descriptors, say: the connection stays in the backlog and the listener tries again after a pause.
    if (failures++ == 0) relay_.Log("accept-failed", {}, what + ": accept failed: " + failure.message() + "; retrying");
    co_await DelayAsync(relay_.options.acceptRetryDelay, stop);
  }
}

std::optional<Newcomers::Entry> DeviceListener::AdmitNewcomer(const std::string& address) {
  auto total = relay_.TakeConnection(address);
  if (!total) return std::nullopt;
  return relay_.newcomers.Enter(AddressKey(address), std::move(*total));
}

void DeviceListener::OnConnection(tcp::socket socket) {
  std::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = remote.address().to_string();
  auto entry = AdmitNewcomer(address);
  if (!entry) return;  // the socket closes as it goes out of scope
  socket.set_option(tcp::no_delay(true), ec);
  auto home = socket.get_executor();
  relay_.Spawn(std::move(home), HandleConnectionAsync(std::move(socket), std::move(address), std::move(*entry)),
               "device connection");
}

asio::awaitable<void> DeviceListener::HandleConnectionAsync(tcp::socket socket, std::string address,
                                                            Newcomers::Entry entry) {
  // Untrusted peers get one time limit over the handshake and the first frame together.
  NewcomerCut cut(relay_.Stopping(), entry.Evicted());
  auto tls = std::make_unique<TlsByteStream>(std::move(socket), tls_, TlsRole::kServer);
  const auto started = std::chrono::steady_clock::now();
  try {
    co_await RunWithTimeout(cut.Token(), relay_.options.handshakeTimeout,
                            [&tls](std::stop_token token) { return tls->HandshakeAsync(token); });
  } catch (const TimeoutError&) {
    relay_.refusals.Record(Refusal::HandshakeTooSlow, address);
    co_return;
  } catch (const OperationCancelled&) {
    if (entry.Evicted().stop_requested()) relay_.refusals.Record(Refusal::Displaced, address);
    co_return;
  } catch (const std::system_error& e) {
    RelayMetrics::Add(relay_.metrics.tlsHandshakeFailures);
    relay_.refusals.Record(Refusal::TlsHandshakeFailed, address, e.what());
    co_return;
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto left = std::max(relay_.options.handshakeTimeout - spent, std::chrono::milliseconds(1));
  // Coroutine calls whose arguments are objects are made before the co_await (g++ 12 may destroy such arguments
  // twice inside a co_await expression).
  auto read = ReadFirstFrameAsync(std::make_unique<MessageChannel>(std::move(tls), Decoding::kExact), address,
                                  std::move(entry), cut.Token(), left);
  co_await std::move(read);
}

asio::awaitable<void> DeviceListener::HandleFirstFrameAsync(std::unique_ptr<MessageChannel> channel,
                                                            std::string address, std::chrono::milliseconds limit) {
  auto entry = AdmitNewcomer(address);
  if (!entry) co_return;
  NewcomerCut cut(relay_.Stopping(), entry->Evicted());
  auto read = ReadFirstFrameAsync(std::move(channel), address, std::move(*entry), cut.Token(), limit);
  co_await std::move(read);
}

asio::awaitable<void> DeviceListener::ReadFirstFrameAsync(std::unique_ptr<MessageChannel> channel, std::string address,
                                                          Newcomers::Entry entry, std::stop_token stop,
                                                          std::chrono::milliseconds limit) {
  std::optional<ProtocolMessage> first;
  try {
    first = co_await RunWithTimeout(stop, limit,
                                    [&channel](std::stop_token token) { return channel->ReceiveAsync(token); });
  } catch (const TimeoutError&) {
    relay_.refusals.Record(Refusal::HandshakeTooSlow, address);
  } catch (const OperationCancelled&) {
    if (entry.Evicted().stop_requested()) relay_.refusals.Record(Refusal::Displaced, address);
  } catch (const ProtocolException& e) {
    relay_.refusals.Record(Refusal::MalformedFirstFrame, address, e.what());
  } catch (const EndOfStreamError&) {
  } catch (const std::system_error& e) {
    relay_.refusals.Record(Refusal::ConnectionLostEarly, address, e.what());
  }
  std::optional<Quota::Hold> total;
  if (first) total = entry.Graduate();
  if (!total) {
    co_await channel->DisposeAsync();
    co_return;
  }
  std::string key = AddressKey(address);
  Peer peer{std::move(channel), std::move(address), std::move(key), std::move(*total), std::nullopt};
  auto dispatch = DispatchFirstFrameAsync(std::move(peer), std::move(*first));
  co_await std::move(dispatch);
}

asio::awaitable<void> DeviceListener::DispatchFirstFrameAsync(Peer peer, ProtocolMessage first) {
  if (auto* hello = std::get_if<Hello>(&first)) {
    // Devices behind one address (a carrier's NAT) share its bound on control connections.
    peer.perAddress = deviceConnections_.TryTake(peer.key);
    if (!peer.perAddress) {
      const std::string idHex = hello->deviceId.ToString(), detail = "device " + idHex;
      co_await RejectAsync(relay_, peer, RejectReason::RelayFull, Refusal::TooManyFromAddress, detail, idHex);
      co_return;
    }
    // A control connection lasts: it runs as work of its own, and what its handshake needed goes now.
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    relay_.Spawn(home, sessions_.RunControlAsync(std::move(peer), std::move(*hello)), "control connection");
    co_return;
  }
  if (auto* attach = std::get_if<AttachStream>(&first)) {
    AttachedConnection connection{std::move(peer.channel), std::move(peer.total)};
    if (pairing_.Attach(attach->token, connection, peer.address)) co_return;
    peer.channel = std::move(connection.channel);
  } else {
    relay_.refusals.Record(Refusal::UnexpectedFirstFrame, peer.address, ToString(Kind(first)));
  }
  co_await peer.channel->DisposeAsync();
}

}  // namespace quorvel::relay
