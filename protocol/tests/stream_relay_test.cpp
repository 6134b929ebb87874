/*
 * Checks the relay that copies between two streams in both directions at once. When one direction
 * ends, by end of stream, write failure or the caller's stop, the other is stopped too and the
 * relay returns normally. It leaves both streams open for their owner to close. Scripted streams
 * show the exact writes, flushes and counts, and a last test joins real TCP connections.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorvel/protocol/stream_relay.h"
#include "quorvel/testing/loopback.h"
#include "scripted_stream.h"

namespace quorvel::protocol {
namespace {

using quorvel::testing::RunSync;
using testing_support::ScriptedStream;
using After = ScriptedStream::AfterScript;

// The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1. Chunks that
// are swapped or shifted by 256 therefore do not compare equal.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(StreamRelayTest, CopiesEverythingInFlushedChunksThenStopsTheOtherDirection) {
  asio::io_context io;
  // Two full buffers and a remainder, so three chunks are expected, each flushed before the next
  // is written.
  Bytes data = Pattern(2 * kRelayBufferSize + 7232);
  ScriptedStream first(io.get_executor(), data, After::End);
  ScriptedStream second(io.get_executor(), {}, After::Silence);  // would wait forever if not cancelled
  RunSync(io, RelayAsync(first, second, {}));
  EXPECT_EQ(second.written, data);
  const std::string full = "W" + std::to_string(kRelayBufferSize);
  EXPECT_EQ(second.events, (std::vector<std::string>{full, "F", full, "F", "W7232", "F"}));
  EXPECT_FALSE(first.closed);
  EXPECT_FALSE(second.closed);
}

TEST(StreamRelayTest, CountsWhatEachDirectionDelivered) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(40000), After::Silence);
  ScriptedStream second(io.get_executor(), Pattern(300), After::Silence);
  // The relay gets pointers to these counters, so they must outlive it.
  std::atomic<std::uint64_t> firstToSecond = 0, secondToFirst = 0;
  // Both scripts are delivered at once; the relay then waits on two silent streams until it is stopped.
  std::stop_source stop;
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  timer.async_wait([&](std::error_code) { stop.request_stop(); });
  RunSync(io, RelayAsync(first, second, stop.get_token(), RelayCounters{&firstToSecond, &secondToFirst}));
  EXPECT_EQ(firstToSecond.load(), 40000u);
  EXPECT_EQ(secondToFirst.load(), 300u);
  EXPECT_EQ(first.written, Pattern(300));
}

TEST(StreamRelayTest, AChunkThatFailsToBeWrittenIsNotCounted) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(100), After::Silence);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  // The read of 100 bytes succeeds and the write then throws. The count stays 0, so it stands for
  // bytes delivered and not for bytes read.
  second.failWrites = true;
  std::atomic<std::uint64_t> copied = 0;
  RunSync(io, RelayAsync(first, second, {}, RelayCounters{&copied, nullptr}));
  EXPECT_EQ(copied.load(), 0u);
}

TEST(StreamRelayTest, AWriteFailureEndsTheRelayNormally) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), Pattern(100), After::Silence);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  second.failWrites = true;
  // The broken_pipe error stays inside the relay. The call also has to stop the read on the silent
  // first stream, or it would not return.
  EXPECT_NO_THROW(RunSync(io, RelayAsync(first, second, {})));
}

TEST(StreamRelayTest, CallerCancellationEndsTwoSilentStreamsNormally) {
  asio::io_context io;
  ScriptedStream first(io.get_executor(), {}, After::Silence);
  ScriptedStream second(io.get_executor(), {}, After::Silence);
  std::stop_source stop;
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  timer.async_wait([&](std::error_code) { stop.request_stop(); });
  // Unlike a channel's receive, the relay does not turn the caller's stop into OperationCancelled.
  EXPECT_NO_THROW(RunSync(io, RelayAsync(first, second, stop.get_token())));
  EXPECT_TRUE(stop.stop_requested());
}

// Real sockets: a client talks through the relay to an echo service, then hangs up.
TEST(StreamRelayTest, JoinsTwoRealTcpConnectionsBothWays) {
  asio::io_context io;
  auto [client, relayFront] = quorvel::testing::TcpStreamPair(io);
  auto [relayBack, service] = quorvel::testing::TcpStreamPair(io);
  bool relayEnded = false;
  // The coroutine borrows raw pointers; the streams stay owned by the test and must outlive it.
  asio::co_spawn(io, [&, front = relayFront.get(), back = relayBack.get()]() -> asio::awaitable<void> {
    co_await RelayAsync(*front, *back, {});
    relayEnded = true;
    co_await back->CloseAsync();  // the owner closes both sides once the relay is over
    co_await front->CloseAsync();
  }, asio::detached);
  // Ends when its read returns 0, which happens after the relay's owner closes the back
  // connection.
  asio::co_spawn(io, [svc = service.get()]() -> asio::awaitable<void> {  // echo service
    Bytes buffer(4096);
    for (;;) {
      std::size_t n = co_await svc->ReadSomeAsync(buffer, {});
      if (n == 0) co_return;
      co_await svc->WriteAllAsync(ByteView(buffer.data(), n), {});
    }
  }, asio::detached);
  Bytes data = Pattern(200000);
  Bytes echoed = RunSync(io, [&]() -> asio::awaitable<Bytes> {
    Bytes got(data.size());
    // The write runs beside the read. Sending all 200000 bytes first could stall, since the echo
    // fills the socket buffers on the way back while nobody reads them.
    asio::co_spawn(co_await asio::this_coro::executor, client->WriteAllAsync(data, {}), asio::detached);
    co_await ReadExactlyAsync(*client, got, {});
    // Hanging up gives the relay an end of stream on its front side, which is what lets it finish
    // and set relayEnded.
    co_await client->CloseAsync();
    co_return got;
  }());
  EXPECT_EQ(echoed, data);
  EXPECT_TRUE(relayEnded);
}

}  // namespace
}  // namespace quorvel::protocol
