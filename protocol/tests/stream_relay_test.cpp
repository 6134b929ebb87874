#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <functional>

#include "quorvel/protocol/stream_relay.h"
#include "quorvel/testing/loopback.h"
#include "scripted_stream.h"

namespace quorvel::protocol {
namespace {

using quorvel::testing::ReadToEndAsync;
using quorvel::testing::RunSync;
using testing_support::ScriptedStream;
using After = ScriptedStream::AfterScript;
using std::chrono::milliseconds;

// The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1. Chunks that
// are swapped or shifted by 256 therefore do not compare equal.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Another stream's reads and writes, with a call whenever its owner or a relay ends it.
class ObservedStream final : public ByteStream {
 public:
  ObservedStream(ByteStream& inner, std::function<void()> onEnd) : inner_(inner), onEnd_(std::move(onEnd)) {}
  asio::any_io_executor Executor() const override { return inner_.Executor(); }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    return inner_.ReadSomeAsync(buffer, std::move(stop));
  }
  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override {
    return inner_.WriteAllAsync(bytes, std::move(stop));
  }
  asio::awaitable<void> FlushAsync(std::stop_token stop) override { return inner_.FlushAsync(std::move(stop)); }
  asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) override {
    co_await inner_.ShutdownSendAsync(std::move(stop));
    onEnd_();
  }
  asio::awaitable<void> CloseAsync() override {
    co_await inner_.CloseAsync();
    onEnd_();
  }

 private:
  ByteStream& inner_;
  std::function<void()> onEnd_;
};

TEST(StreamRelayTest, CopiesEverythingInFlushedChunksThenHandsEachEndOn) {
  asio::io_context io;
  const Bytes data = Pattern(2 * kRelayBufferSize + 7232), reply = Pattern(300);
  ScriptedStream first(io.get_executor(), data, After::End);
  ScriptedStream second(io.get_executor(), reply, After::End);
  RunSync(io, RelayAsync(first, second, {}));
  EXPECT_EQ(second.written, data);
  const std::string full = "W" + std::to_string(kRelayBufferSize);
  EXPECT_EQ(second.events, (std::vector<std::string>{full, "F", full, "F", "W7232", "F", "S"}));
  EXPECT_EQ(first.written, reply);
  EXPECT_EQ(first.events, (std::vector<std::string>{"W300", "F", "S"}));
  EXPECT_FALSE(first.closed);
  EXPECT_FALSE(second.closed);
}

TEST(StreamRelayTest, TheDirectionLeftOverIsEndedByTheDrainLimit) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), {}, After::End);
  ScriptedStream second(io.get_executor(), {}, After::Silence);  // would keep the relay for good
  RunSync(io, RelayAsync(first, second, {}, {}, RelayLimits{.drainTimeout = milliseconds(30)}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"S"}));
}

TEST(StreamRelayTest, TwoSilentStreamsAreEndedByTheIdleLimit) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), {}, After::Silence);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  RunSync(io, RelayAsync(first, second, {}, {}, RelayLimits{.idleTimeout = milliseconds(30)}));
  EXPECT_TRUE(first.events.empty());
  EXPECT_TRUE(second.events.empty());
}

TEST(StreamRelayTest, CountsWhatEachDirectionDelivered) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(40000), After::Silence);
  ScriptedStream second(io.get_executor(), Pattern(300), After::Silence);
  std::atomic<std::uint64_t> firstToSecond = 0, secondToFirst = 0;
  // Both scripts are delivered at once; the relay then waits on two silent streams until it is stopped.
  std::stop_source stop;
  asio::steady_timer timer(io, milliseconds(20));
  timer.async_wait([&](std::error_code) { stop.request_stop(); });
  RunSync(io, RelayAsync(first, second, stop.get_token(), RelayCounters{&firstToSecond, &secondToFirst}));
  EXPECT_EQ(firstToSecond.load(), 40000u);
  EXPECT_EQ(secondToFirst.load(), 300u);
  EXPECT_EQ(first.written, Pattern(300));
}

TEST(StreamRelayTest, AChunkThatFailsToBeWrittenIsNotCounted) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(100), After::End);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  second.failWrites = true;
  std::atomic<std::uint64_t> copied = 0;
  RunSync(io, RelayAsync(first, second, {}, RelayCounters{&copied, nullptr}, {.drainTimeout = milliseconds(10)}));
  EXPECT_EQ(copied.load(), 0u);
}

// A destination that fails takes nothing more, and is not handed an end, but its source is still read to its end
// so that closing it later resets nothing.
TEST(StreamRelayTest, AWriteFailureDropsTheRestAndTheRelayEndsNormally) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(3 * kRelayBufferSize), After::End);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  second.failWrites = true;
  EXPECT_NO_THROW(RunSync(io, RelayAsync(first, second, {}, {}, {.drainTimeout = milliseconds(10)})));
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(first.events.empty());
}

TEST(StreamRelayTest, CallerCancellationEndsTwoSilentStreamsNormally) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), {}, After::Silence);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  std::stop_source stop;
  asio::steady_timer timer(io, milliseconds(20));
  timer.async_wait([&](std::error_code) { stop.request_stop(); });
  EXPECT_NO_THROW(RunSync(io, RelayAsync(first, second, stop.get_token())));
  EXPECT_TRUE(stop.stop_requested());
}

// Real sockets: a client talks through the relay to an echo service, then hangs up.
TEST(StreamRelayTest, JoinsTwoRealTcpConnectionsBothWays) {
  asio::io_context io;
  auto [client, relayFront] = quorvel::testing::TcpStreamPair(io);
  auto [relayBack, service] = quorvel::testing::TcpStreamPair(io);
  bool relayEnded = false;
  asio::co_spawn(
      io,
      [&, front = relayFront.get(), back = relayBack.get()]() -> asio::awaitable<void> {
        co_await RelayAsync(*front, *back, {});
        relayEnded = true;
        co_await back->CloseAsync();  // the owner closes both sides once the relay is over
        co_await front->CloseAsync();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [svc = service.get()]() -> asio::awaitable<void> {  // echo service
        Bytes buffer(4096);
        for (;;) {
          std::size_t n = co_await svc->ReadSomeAsync(buffer, {});
          if (n == 0) break;
          co_await svc->WriteAllAsync(ByteView(buffer.data(), n), {});
        }
        co_await svc->CloseAsync();
      },
      asio::detached);
  Bytes data = Pattern(200000);
  Bytes echoed = RunSync(io, [&]() -> asio::awaitable<Bytes> {
    Bytes got(data.size());
    asio::co_spawn(co_await asio::this_coro::executor, client->WriteAllAsync(data, {}), asio::detached);
    co_await ReadExactlyAsync(*client, got, {});
    co_await client->CloseAsync();
    co_return got;
  }());
  EXPECT_EQ(echoed, data);
  EXPECT_TRUE(relayEnded);
}

// A client that sends its request and then ends its sending (an HTTP/1.0 client, nc -N) gets the whole answer,
// across a TLS 1.3 stream like the tunnel's.
TEST(StreamRelayTest, AHalfClosedRequestStillGetsItsWholeAnswer) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, relayFront] = quorvel::testing::TcpStreamPair(io);
  auto [relayBack, service] = quorvel::testing::TlsStreamPair(io, identity);
  asio::co_spawn(
      io,
      [front = relayFront.get(), back = relayBack.get()]() -> asio::awaitable<void> {
        co_await RelayAsync(*front, *back, {});
        co_await back->CloseAsync();
        co_await front->CloseAsync();
      },
      asio::detached);
  const Bytes request = Pattern(700), answer = Pattern(300000);
  Bytes atService;
  asio::co_spawn(
      io,
      [&, svc = service.get()]() -> asio::awaitable<void> {  // answers once the request has ended
        atService = co_await ReadToEndAsync(*svc);
        co_await svc->WriteAllAsync(answer, {});
        co_await svc->CloseAsync();
      },
      asio::detached);
  const Bytes atClient = RunSync(io, [&, c = client.get()]() -> asio::awaitable<Bytes> {
    co_await c->WriteAllAsync(request, {});
    co_await c->ShutdownSendAsync({});
    co_return co_await ReadToEndAsync(*c);
  }());
  EXPECT_EQ(atService, request);
  EXPECT_EQ(atClient, answer);
}

// The far side writes a megabyte and closes while the client reads slowly; the client then sends a byte. However
// much is still queued for the client when the end is handed on, none of it may be lost to a reset.
TEST(StreamRelayTest, BytesQueuedForTheClientSurviveWhatItSendsAfterTheEnd) {
  asio::io_context io;
  auto [clientSocket, frontSocket] = quorvel::testing::TcpSocketPair(io);
  // Most of the megabyte waits in the relay's send queue rather than in the client's receive buffer.
  clientSocket.set_option(asio::socket_base::receive_buffer_size(16384));
  frontSocket.set_option(asio::socket_base::send_buffer_size(4 << 20));
  TcpByteStream client(std::move(clientSocket)), front(std::move(frontSocket));
  auto [back, far] = quorvel::testing::TcpStreamPair(io);
  bool endHandedOn = false;
  asio::steady_timer endSeen(io, std::chrono::seconds(10));
  ObservedStream observedFront(front, [&] {
    endHandedOn = true;
    endSeen.cancel();
  });
  asio::co_spawn(
      io,
      [&, b = back.get()]() -> asio::awaitable<void> {
        co_await RelayAsync(observedFront, *b, {});
        co_await b->CloseAsync();
        co_await observedFront.CloseAsync();
      },
      asio::detached);
  const Bytes megabyte = Pattern(1 << 20);
  asio::co_spawn(
      io,
      [&, f = far.get()]() -> asio::awaitable<void> {
        co_await f->WriteAllAsync(megabyte, {});
        co_await f->CloseAsync();
      },
      asio::detached);
  const Bytes atClient = RunSync(io, [&]() -> asio::awaitable<Bytes> {
    std::error_code woken;  // once the relay has handed the far side's end on
    if (!endHandedOn) co_await endSeen.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    const std::uint8_t late = 42;
    co_await client.WriteAllAsync(ByteView(&late, 1), {});
    Bytes got;
    try {
      got = co_await ReadToEndAsync(client);
    } catch (const std::system_error&) {
      // a reset: what arrived before it is all there is
    }
    co_await client.CloseAsync();
    co_return got;
  }());
  EXPECT_TRUE(endHandedOn);
  EXPECT_EQ(atClient.size(), megabyte.size());
  EXPECT_TRUE(atClient == megabyte);
}

// Under TLS 1.2 close_notify closes both ways: after the peer's end, what the client still sends is read and
// dropped rather than carried to a peer that would discard it, and the relay ends with the client's end.
TEST(StreamRelayTest, AnEndFromATls12StreamEndsTheDirectionTowardsItToo) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  SSL_CTX_set_max_proto_version(identity.context->native_handle(), TLS1_2_VERSION);
  auto [client, relayFront] = quorvel::testing::TcpStreamPair(io);
  auto [relayBack, peer] = quorvel::testing::TlsStreamPair(io, identity);
  std::atomic<std::uint64_t> toPeer = 0;
  bool relayEnded = false;
  asio::co_spawn(
      io,
      [&, front = relayFront.get(), back = relayBack.get()]() -> asio::awaitable<void> {
        co_await RelayAsync(*front, *back, {}, RelayCounters{&toPeer, nullptr},
                            {.drainTimeout = std::chrono::hours(1)});
        relayEnded = true;
        co_await back->CloseAsync();
        co_await front->CloseAsync();
      },
      asio::detached);
  const Bytes bye = Pattern(500);
  asio::co_spawn(
      io,
      [&, p = peer.get()]() -> asio::awaitable<void> {
        co_await p->WriteAllAsync(bye, {});
        co_await p->ShutdownSendAsync({});
      },
      asio::detached);
  const Bytes atClient = RunSync(io, [&, c = client.get()]() -> asio::awaitable<Bytes> {
    Bytes got = co_await ReadToEndAsync(*c);
    const Bytes late = Pattern(100);
    co_await c->WriteAllAsync(late, {});
    co_await c->ShutdownSendAsync({});
    co_return got;
  }());
  EXPECT_EQ(atClient, bye);
  EXPECT_TRUE(relayEnded);
  EXPECT_EQ(toPeer.load(), 0u);
}

}  // namespace
}  // namespace quorvel::protocol
