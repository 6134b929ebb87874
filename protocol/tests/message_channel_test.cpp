#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <map>
#include <thread>

#include "quorvel/protocol/memory_pipe.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/loopback.h"
#include "scripted_stream.h"

namespace quorvel::protocol {
namespace {

using quorvel::testing::RunSync;
using testing_support::ScriptedStream;

// A channel reading from a pipe whose other end the test writes raw bytes into.
struct RawFeed {
  // The feeder keeps one end of the pipe and the channel owns the other, so the bytes arrive
  // without passing through the channel's own encoder.
  explicit RawFeed(asio::io_context& io) {
    auto [a, b] = MakeMemoryPipe(io.get_executor());
    feeder = std::move(a);
    channel = std::make_unique<MessageChannel>(std::move(b));
  }
  // With thenClose the reader meets the end of the stream after these bytes; otherwise the pipe
  // stays open.
  asio::awaitable<void> Feed(Bytes bytes, bool thenClose = false) {
    co_await feeder->WriteAllAsync(bytes, {});
    if (thenClose) co_await feeder->CloseAsync();
  }
  // What is still unread on the channel's stream.
  asio::awaitable<Bytes> Leftover() {
    // A single read returns what is available, up to 4096 bytes. The cases that use this leave at
    // least the 0xAA marker, so there is something to return.
    Bytes buffer(4096);
    std::size_t n = co_await channel->Stream().ReadSomeAsync(buffer, {});
    buffer.resize(n);
    co_return buffer;
  }
  std::unique_ptr<ByteStream> feeder;
  std::unique_ptr<MessageChannel> channel;
};

TEST(MessageChannelTest, ReadsOneFrameAndTheNextFromTheFollowingByte) {
  asio::io_context io;
  RawFeed feed(io);
  // Both 11-byte frames go in with one write. The second decodes properly only if the first
  // receive stops after its header of 3 and payload of 8 bytes.
  const Bytes frames{0x06, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 5, 0x07, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 6};
  // The coroutine reaches the test's locals through the lambda object, a temporary that lives
  // until this whole statement ends. RunSync has the result by then, so the coroutine is finished.
  auto messages = RunSync(io, [&]() -> asio::awaitable<std::vector<ProtocolMessage>> {
    co_await feed.Feed(frames);
    std::vector<ProtocolMessage> got;
    got.push_back(co_await feed.channel->ReceiveAsync());
    got.push_back(co_await feed.channel->ReceiveAsync());
    co_return got;
  }());
  EXPECT_EQ(messages[0], ProtocolMessage(Ping{5}));
  EXPECT_EQ(messages[1], ProtocolMessage(Pong{6}));
}

// Each bad frame fails with its error after consuming exactly the bytes named; the rest stays unread.
TEST(MessageChannelTest, BadFramesFailAfterConsumingExactlyTheirBytes) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes leftover;
  };
  // The empty reject uses up its 3-byte header. The unknown kind uses up header and payload, 3 + 2
  // bytes. Length 0x0401 is 1025, one above the limit, and is refused from the header alone, so
  // what follows it stays in the stream.
  const std::vector<Case> cases = {
      {"reject without payload", {0x03, 0x00, 0x00}, {0xAA}},
      {"unknown kind with a payload", {0x09, 0x00, 0x02, 0x11, 0x22}, {0xAA}},
      {"payload of 1025 bytes", {0x04, 0x04, 0x01}, {0x01, 0x02, 0x03, 0xAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RawFeed feed(io);
    Bytes all = c.frame;
    // The case's frame holds just the bytes that must be consumed, so the start of the oversize
    // payload is added here.
    if (std::string(c.name) == "payload of 1025 bytes") all.insert(all.end(), {0x01, 0x02, 0x03});
    // The marker shows where reading stopped: a channel that read too far would have swallowed it.
    all.push_back(0xAA);
    Bytes leftover = RunSync(io, [&]() -> asio::awaitable<Bytes> {
      co_await feed.Feed(all);
      EXPECT_THROW(co_await feed.channel->ReceiveAsync(), ProtocolException);
      co_return co_await feed.Leftover();
    }());
    EXPECT_EQ(leftover, c.leftover);
  }
}

TEST(MessageChannelTest, AcceptsAPayloadOfExactly1024Bytes) {
  asio::io_context io;
  RawFeed feed(io);
  // Length 0x0400 is 1024. The token needs 16 of those bytes and the other 1008 are ignored, but
  // they must still be consumed for the ping behind them to decode.
  Bytes frame{0x04, 0x04, 0x00};
  for (int i = 0; i < 1024; ++i) frame.push_back(static_cast<std::uint8_t>(i));
  frame.insert(frame.end(), {0x06, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 1});
  auto messages = RunSync(io, [&]() -> asio::awaitable<std::vector<ProtocolMessage>> {
    co_await feed.Feed(frame);
    std::vector<ProtocolMessage> got;
    got.push_back(co_await feed.channel->ReceiveAsync());
    got.push_back(co_await feed.channel->ReceiveAsync());
    co_return got;
  }());
  EXPECT_EQ(std::get<OpenStream>(messages[0]).token.View().size(), 16u);
  EXPECT_EQ(messages[1], ProtocolMessage(Ping{1}));
}

TEST(MessageChannelTest, StreamEndingInsideAFrameIsEndOfStreamNotAProtocolError) {
  for (const Bytes& partial : {Bytes{}, Bytes{0x06}, Bytes{0x06, 0x00, 0x08, 0x01}}) {
    asio::io_context io;
    RawFeed feed(io);
    EXPECT_THROW(RunSync(io,
                         [&]() -> asio::awaitable<void> {
                           co_await feed.Feed(partial, /*thenClose=*/true);
                           co_await feed.channel->ReceiveAsync();
                         }()),
                 EndOfStreamError)
        << partial.size();
  }
}

TEST(MessageChannelTest, EachFrameLeavesInOneWriteFollowedByOneFlush) {
  asio::io_context io;
  auto stream = std::make_unique<ScriptedStream>(io.get_executor(), Bytes{}, ScriptedStream::AfterScript::Silence);
  // Taken before the pointer is moved. The stream object itself does not move, so the reference
  // holds as long as the channel owns it.
  ScriptedStream& recorded = *stream;
  MessageChannel channel(std::move(stream));
  RunSync(io, [&]() -> asio::awaitable<void> {
    const ProtocolMessage ping = Ping{1}, welcome = Welcome{80, "host"};
    co_await channel.SendAsync(ping);
    co_await channel.SendAsync(welcome);
  }());
  // The ping is 3 + 8 = 11 bytes. The welcome is 3 for the header, 2 for the port, 1 for the text
  // length and 4 for "host", 10 in all.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"W11", "F", "W10", "F"}));
}

TEST(MessageChannelTest, OversizeTextFailsBeforeTouchingTheStreamAndLeavesTheChannelUsable) {
  asio::io_context io;
  auto stream = std::make_unique<ScriptedStream>(io.get_executor(), Bytes{}, ScriptedStream::AfterScript::Silence);
  ScriptedStream& recorded = *stream;
  MessageChannel channel(std::move(stream));
  std::string host;
  // Only 150 characters, but the limit of 255 counts encoded bytes.
  for (int i = 0; i < 150; ++i) host += "\xC3\xA9";  // 300 UTF-8 bytes
  RunSync(io, [&]() -> asio::awaitable<void> {
    const ProtocolMessage tooLong = Welcome{1, host}, ping = Ping{2};
    EXPECT_THROW(co_await channel.SendAsync(tooLong), ProtocolException);
    EXPECT_TRUE(recorded.events.empty());
    co_await channel.SendAsync(ping);  // the lock was never taken
  }());
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"W11", "F"}));
}

TEST(MessageChannelTest, CancelledWhileWaitingForTheLockWritesNothingAndTakesNothing) {
  asio::io_context io;
  auto stream = std::make_unique<ScriptedStream>(io.get_executor(), Bytes{}, ScriptedStream::AfterScript::Silence);
  ScriptedStream& recorded = *stream;
  recorded.gateShut = true;
  MessageChannel channel(std::move(stream));
  std::stop_source second;
  bool firstDone = false, secondCancelled = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const ProtocolMessage ping = Ping{1};
        co_await channel.SendAsync(ping);
        firstDone = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          const ProtocolMessage ping = Ping{2};
          co_await channel.SendAsync(ping, second.get_token());
        } catch (const OperationCancelled&) {
          secondCancelled = true;
        }
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(recorded.writesWaiting, 1);  // the first holds the lock inside its write; the second waits for it
  second.request_stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(secondCancelled);
  recorded.Open();
  RunSync(io, [&]() -> asio::awaitable<void> {
    const ProtocolMessage ping = Ping{3};
    co_await channel.SendAsync(ping);
  }());
  EXPECT_TRUE(firstDone);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"W11", "F", "W11", "F"}));
  EXPECT_EQ(recorded.written[10], 1);
  EXPECT_EQ(recorded.written[21], 3);
}

TEST(MessageChannelTest, ReceiveHonoursCancellationOnASilentSocket) {
  asio::io_context io;
  // The client end is kept open but unused, so the receiver meets silence and not an end of
  // stream.
  auto [client, server] = quorvel::testing::TcpStreamPair(io);
  MessageChannel channel(std::move(server));
  std::stop_source stop;
  asio::steady_timer timer(io, std::chrono::milliseconds(20));
  // The timer runs on the same io_context as the receive, so the stop comes while the receive is
  // waiting.
  timer.async_wait([&](std::error_code) { stop.request_stop(); });
  EXPECT_THROW(RunSync(io, [&]() -> asio::awaitable<void> { co_await channel.ReceiveAsync(stop.get_token()); }()),
               OperationCancelled);
}

// Two senders at once over real TLS: every frame arrives whole, and each sender's frames in its own order.
TEST(MessageChannelTest, TwoConcurrentSendersOverTlsYieldWholeFrames) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  MessageChannel sender(std::move(client));
  MessageChannel receiver(std::move(server));
  constexpr int kPerSender = 1000;
  for (std::int64_t base : {0, 1'000'000}) {
    asio::co_spawn(
        io,
        [&sender, base]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) {
            const ProtocolMessage ping = Ping{base + i};
            co_await sender.SendAsync(ping);
          }
        },
        asio::detached);
  }
  auto received = RunSync(io, [&]() -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> values;
    for (int i = 0; i < 2 * kPerSender; ++i) values.push_back(std::get<Ping>(co_await receiver.ReceiveAsync()).value);
    co_return values;
  }());
  ASSERT_EQ(received.size(), 2u * kPerSender);
  std::map<bool, std::int64_t> next{{false, 0}, {true, 1'000'000}};
  for (auto v : received) {
    bool second = v >= 1'000'000;
    EXPECT_EQ(v, next[second]++);
  }
}

}  // namespace
}  // namespace quorvel::protocol

namespace quorvel::protocol {
namespace {

// The pool of threads the core runs: each side on its own strand, the stop requested from a foreign thread.
TEST(MessageChannelThreadsTest, StrandsOnTwoThreadsExchangeFramesAndCancelFromOutside) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto clientStrand = asio::make_strand(io);
  auto serverStrand = asio::make_strand(io);
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity, clientStrand, serverStrand);
  MessageChannel sender(std::move(client));
  MessageChannel receiver(std::move(server));
  std::stop_source stop;
  asio::co_spawn(
      clientStrand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          const ProtocolMessage ping = Ping{i};
          co_await sender.SendAsync(ping);
        }
      },
      asio::detached);
  auto outcome = asio::co_spawn(
      serverStrand,
      [&]() -> asio::awaitable<int> {
        int count = 0;
        try {
          for (;;) {
            co_await receiver.ReceiveAsync(stop.get_token());
            ++count;
          }
        } catch (const OperationCancelled&) {
        }
        co_return count;
      },
      asio::use_future);
  io.restart();
  std::thread second([&io] { io.run(); });
  std::thread first([&io] { io.run(); });
  // Stop once all frames are in, from this thread.
  for (int spins = 0; spins < 500 && outcome.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++spins) {
    if (spins == 50) stop.request_stop();
  }
  first.join();
  second.join();
  EXPECT_EQ(outcome.get(), 200);
}

}  // namespace
}  // namespace quorvel::protocol
