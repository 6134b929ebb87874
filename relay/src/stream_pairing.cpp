#include "quorvel/relay/stream_pairing.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/relay/relayed_stream.h"
#include "quorvel/relay/stop_request.h"

namespace quorvel::relay {

using asio::ip::tcp;
using namespace quorvel::protocol;

namespace {

// Who a remote client of `session` is, for the log.
std::string RemoteClientOf(const DeviceSession& session) {
  return "remote client of device " + session.idHex + " at port " + std::to_string(session.port);
}

// Reads what waits on `client` (non-blocking) onto the end of `into`, which holds at most `limit` bytes.
void ReadWaitingBytes(tcp::socket& client, protocol::Bytes& into, std::size_t limit, std::error_code& error) {
  std::uint8_t chunk[4096];
  const std::size_t n = client.read_some(asio::buffer(chunk, std::min(sizeof chunk, limit - into.size())), error);
  into.insert(into.end(), chunk, chunk + n);
}

}  // namespace

StreamPairing::StreamPairing(RelayContext& relay)
    : relay_(relay),
      remoteClients_(relay.options.maxRemoteClientsPerAddress),
      pendingPerAddress_(relay.options.maxPendingStreamsPerAddress),
      pendingPerDevice_(relay.options.maxPendingStreamsPerDevice),
      streamsPerDevice_(relay.options.maxStreamsPerDevice) {}

std::optional<Quota::Hold> StreamPairing::Take(Quota& quota, const std::string& key, Refusal why,
                                               const std::string& address, const DeviceSession& session) {
  auto hold = quota.TryTake(key);
  if (!hold) relay_.refusals.Record(why, address, RemoteClientOf(session), session.idHex);
  return hold;
}

void StreamPairing::OnRemoteClient(const std::shared_ptr<DeviceSession>& session, tcp::socket client) {
  std::error_code ec;
  auto remote = client.remote_endpoint(ec);
  if (ec) return;
  const std::string address = remote.address().to_string();
  const std::string key = AddressKey(remote.address());
  auto total = relay_.TakeConnection(address, RemoteClientOf(*session), session->idHex);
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
                                                          GaugeHold(relay_.metrics.streamsWaiting)}};
  session->tasks.Spawn(ServeRemoteClientAsync(session, std::move(client), address, std::move(holds)));
}

asio::awaitable<void> StreamPairing::ServeRemoteClientAsync(std::shared_ptr<DeviceSession> session, tcp::socket client,
                                                            std::string address, RemoteClientHolds holds) {
  const StreamToken token = StreamToken::NewRandom();
  const std::string tokenHex = token.ToString();
  auto pending = std::make_shared<PendingStream>(session->executor);
  relay_.tables.Lock()->AddWaiting(tokenHex, pending);
  try {
    const ProtocolMessage open = OpenStream{token};
    co_await session->SendAsync(open, relay_.options.idleTimeout);
    co_await AwaitAttachAsync(*session, *pending, client, holds);
  } catch (const std::exception&) {
    // the session ended; the remote client is closed below
  }
  std::optional<AttachedConnection> attached;
  std::shared_ptr<std::stop_source> cut;
  {
    auto tables = relay_.tables.Lock();
    attached = tables->EndWaiting(tokenHex, *pending);
    if (attached) cut = tables->StreamCutOf(session->idHex);
  }
  if (pending->timedOut && !attached) {
    RelayMetrics::Add(relay_.metrics.attachTimeouts);
    relay_.refusals.Record(Refusal::StreamNotAttachedInTime, address, "device " + session->idHex, session->idHex);
  }
  if (!attached) co_return;  // the client closes as it goes out of scope
  StartRelaying(client, *pending, std::move(*attached), std::move(holds), std::move(cut));
}

void StreamPairing::StartRelaying(tcp::socket& client, PendingStream& pending, AttachedConnection attached,
                                  RemoteClientHolds holds, std::shared_ptr<std::stop_source> cut) {
  holds.waiting.reset();
  auto home = attached.channel->Stream().Executor();
  std::error_code error;
  const auto protocol = client.local_endpoint(error).protocol();
  if (error) return;
  tcp::socket moved(home, protocol, client.release());
  relay_.Spawn(home,
               RelayStreamAsync(relay_, std::move(moved), std::move(pending.early), std::move(attached),
                                std::move(holds), std::move(cut)),
               "relayed stream");
}

asio::awaitable<void> StreamPairing::AwaitAttachAsync(DeviceSession& session, PendingStream& pending,
                                                      tcp::socket& client, RemoteClientHolds& holds) {
  using namespace asio::experimental::awaitable_operators;
  std::stop_callback sessionEnded(session.stop.get_token(), StopRequest{&pending.done});
  // Neither raises, and each ends the other when it is over.
  co_await (WaitForAttachAsync(pending) && WatchDepartureAsync(pending, client, holds));
}

asio::awaitable<void> StreamPairing::WaitForAttachAsync(PendingStream& pending) {
  try {
    co_await RunWithTimeout(pending.done.get_token(), relay_.options.attachTimeout,
                            [this, &pending](std::stop_token stop) -> asio::awaitable<void> {
                              while (!relay_.tables.Lock()->HasAttached(pending)) {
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

asio::awaitable<void> StreamPairing::WatchDepartureAsync(PendingStream& pending, tcp::socket& client,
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

bool StreamPairing::Attach(const StreamToken& token, AttachedConnection& connection, const std::string& address) {
  const std::shared_ptr<PendingStream> pending = relay_.tables.Lock()->HandOver(token.ToString(), connection);
  if (!pending) {
    relay_.refusals.Record(Refusal::UnknownToken, address);
    return false;
  }
  // The waiting client's timer belongs to its device's thread.
  auto home = pending->wake.get_executor();
  asio::post(home, [pending] { pending->wake.cancel(); });
  return true;
}

}  // namespace quorvel::relay
