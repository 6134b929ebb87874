#include "quorvel/core/tunnel/tunnel_client.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/stream_relay.h"
#include "quorvel/protocol/task_group.h"
#include "quorvel/protocol/tcp_byte_stream.h"

namespace quorvel::core {

using asio::ip::tcp;
using namespace quorvel::protocol;

namespace {

// A new strand on the io_context under `executor` (the io_context's own executor or a strand of it); `executor`
// itself when it is neither.
asio::any_io_executor StreamStrand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // The strand is unwrapped to its io_context first: a strand built on top of the session's strand
  // would still run its work one piece at a time with the session.
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* plain = executor.target<IoExecutor>()) return asio::make_strand(*plain);
  return executor;
}

}  // namespace

TunnelClient::TunnelClient(RelayList relays, DeviceIdentity identity, std::string clientVersion, std::int32_t localPort,
                           TunnelTimings timings)
    : relays_(std::move(relays)),
      identity_(std::move(identity)),
      clientVersion_(std::move(clientVersion)),
      localPort_(localPort),
      timings_(timings),
      state_(TunnelOffline{}) {}

TunnelClient::TunnelClient(RelayEndpoint endpoint, DeviceIdentity identity, std::string clientVersion,
                           std::int32_t localPort, TunnelTimings timings)
    : TunnelClient(RelayList(std::move(endpoint)), std::move(identity), std::move(clientVersion), localPort, timings) {}

TunnelState TunnelClient::State() const {
  std::lock_guard lock(gate_);
  return state_;
}

// Setting an equal state raises no event. The event is raised after the lock is released, so a
// handler can call State(), which takes gate_ itself.
void TunnelClient::SetState(TunnelState next) {
  {
    std::lock_guard lock(gate_);
    if (state_ == next) return;
    state_ = next;
  }
  StateChanged.Raise(next);
}

// Sorts errors into those a new attempt may cure and those that must surface. Cancellation counts
// as transient, so a caller that must honour a stop has to check its token as well, as
// RunSessionAsync does.
bool TunnelClient::IsTransient(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {  // sockets, files and TLS alike
    return true;
  } catch (const TlsAuthenticationError&) {
    return true;
  } catch (const ProtocolException&) {
    return true;
  } catch (const EndOfStreamError&) {
    return true;
  } catch (const TimeoutError&) {
    return true;
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A terminal refusal ends the run with a normal return. An exception is held until the state is
// offline and is then rethrown, even when a stop caused it.
asio::awaitable<void> TunnelClient::RunAsync(std::stop_token token) {
  std::exception_ptr failure;
  try {
    int attempt = 0;
    std::size_t relay = 0;
    ConnectFailure lastFailure = ConnectFailure::None;
    while (!token.stop_requested()) {
      SetState(TunnelConnecting{attempt, lastFailure});
      const SessionOutcome outcome = co_await RunSessionAsync(relays_[relay], token);
      if (outcome.refusal) {
        SetState(TunnelRefused{*outcome.refusal});
        // After a terminal reason observers see TunnelRefused and then TunnelOffline without an
        // error. Other reasons go on to the delay and count as a failed attempt.
        if (std::ranges::find(TerminalRejectReasons, *outcome.refusal) != TerminalRejectReasons.end()) break;
      }
      // ServeSessionAsync sets the online state and nothing clears it when the session ends, so it
      // must be read here, before the next pass sets TunnelConnecting.
      const bool wasOnline = IsOnline(State());
      attempt = wasOnline ? 0 : attempt + 1;
      lastFailure = wasOnline ? ConnectFailure::None : outcome.failure;
      // However the session ended, the next relay gets the next attempt; with one relay that is the same one.
      relay = relays_.After(relay);
      // A first failure moves attempt from 0 to 1 and uses delay 1; attempt 7 is capped to delay
      // 5. After a session that was online the count restarts at delay 0. The table therefore
      // needs at least six entries.
      auto delay = ReconnectDelays[static_cast<std::size_t>(std::min(attempt, 5))];
      co_await DelayAsync(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay * timings_.delayScale),
                          token);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An error that ends the run (not a stop) is the offline state's reason, for whoever shows the tunnel.
  std::optional<std::string> error;
  if (failure && !token.stop_requested()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  }
  SetState(TunnelOffline{error});
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<TunnelClient::SessionOutcome> TunnelClient::RunSessionAsync(const RelayEndpoint& relay,
                                                                            std::stop_token token) {
  std::exception_ptr failure;
  SessionOutcome outcome;
  // Separates the two kinds of failure below: a refused connection is Unreachable, while an idle
  // timeout after connecting is Lost.
  bool connected = false;
  try {
    auto stream = co_await relay.ConnectAsync(token, timings_.connectTimeout);
    connected = true;
    MessageChannel channel(std::move(stream));
    std::exception_ptr sessionFailure;
    try {
      outcome.refusal = co_await ServeSessionAsync(channel, relay, token);
    } catch (...) {
      // co_await is not allowed inside a handler, so the error is parked, the channel is disposed
      // of on both paths, and only then is the error rethrown.
      sessionFailure = std::current_exception();
    }
    co_await channel.DisposeAsync();
    if (sessionFailure) std::rethrow_exception(sessionFailure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The token is checked first because IsTransient accepts cancellation; without this a stop
    // would look like a lost connection.
    if (token.stop_requested() || !IsTransient(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const TlsAuthenticationError&) {
      outcome.failure = ConnectFailure::KeyMismatch;
    } catch (...) {
      outcome.failure = connected ? ConnectFailure::Lost : ConnectFailure::Unreachable;
    }
  }
  co_return outcome;
}

asio::awaitable<std::optional<RejectReason>> TunnelClient::ServeSessionAsync(MessageChannel& channel,
                                                                             const RelayEndpoint& relay,
                                                                             std::stop_token token) {
  const ProtocolMessage hello = Hello{wire::kProtocolVersion, identity_.Id(), identity_.Secret(), clientVersion_};
  co_await channel.SendAsync(hello, token);
  ProtocolMessage reply = co_await RunWithTimeout(token, timings_.idleTimeout,
                                                  [&](std::stop_token stop) { return channel.ReceiveAsync(stop); });
  if (auto* reject = std::get_if<Reject>(&reply)) co_return reject->reason;
  auto* welcome = std::get_if<Welcome>(&reply);
  if (welcome == nullptr) co_return RejectReason::Unexpected;
  SetState(TunnelOnline::At(welcome->host, welcome->port));

  // Online: the receive loop, the keep-alive and every relayed stream share the session's token, so all of them
  // end together whatever ends the session.
  std::stop_source session;
  std::stop_callback link(token, [&session] { session.request_stop(); });
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TaskGroup tasks(executor);
  tasks.Spawn(KeepAliveAsync(channel, session.get_token()));
  std::exception_ptr failure;
  try {
    for (;;) {
      ProtocolMessage message = co_await RunWithTimeout(
          session.get_token(), timings_.idleTimeout, [&](std::stop_token stop) { return channel.ReceiveAsync(stop); });
      if (auto* open = std::get_if<OpenStream>(&message)) {
        // Each stream on a strand of its own: the pool's threads carry streams side by side, rather than take
        // turns at the session's strand.
        tasks.Spawn(StreamStrand(executor), ServeStreamAsync(open->token, relay, session.get_token()));
      } else if (auto* ping = std::get_if<Ping>(&message)) {
        const ProtocolMessage pong = Pong{ping->value};
        co_await channel.SendAsync(pong, session.get_token());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  session.request_stop();
  co_await tasks.WaitAllAsync();
  std::rethrow_exception(failure);
}

// Waits before sending, so the first ping goes out one interval after the welcome. Any answer
// restarts the idle timeout in ServeSessionAsync. A stop or a failed send ends the loop by
// exception.
asio::awaitable<void> TunnelClient::KeepAliveAsync(MessageChannel& channel, std::stop_token token) {
  for (;;) {
    co_await DelayAsync(timings_.pingInterval, token);
    // The value comes from the steady clock, so it has meaning only on this machine and is not a
    // time of day.
    const ProtocolMessage ping =
        Ping{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()};
    co_await channel.SendAsync(ping, token);
  }
}

asio::awaitable<void> TunnelClient::ServeStreamAsync(StreamToken streamToken, const RelayEndpoint& relay,
                                                     std::stop_token token) {
  try {
    // The local connection comes first: when the service is down the relay never hears of this stream.
    auto executor = co_await asio::this_coro::executor;
    tcp::socket local(executor);
    const tcp::endpoint service(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(localPort_));
    co_await AwaitStoppable(token, [&](auto t) { return local.async_connect(service, t); });
    local.set_option(tcp::no_delay(true));
    TcpByteStream localStream(std::move(local));
    auto relayStream = co_await relay.ConnectAsync(token, timings_.connectTimeout);
    MessageChannel channel(std::move(relayStream));
    const ProtocolMessage attach = AttachStream{streamToken};
    co_await channel.SendAsync(attach, token);
    co_await RelayAsync(localStream, channel.Stream(), token);
    co_await channel.DisposeAsync();
    co_await localStream.CloseAsync();
  } catch (...) {
    if (!IsTransient(std::current_exception())) throw;
  }
}

}  // namespace quorvel::core
