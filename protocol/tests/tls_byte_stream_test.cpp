// The TLS stream on real loopback sockets: bulk both ways at once, resets, closes and handshakes that fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "quorvel/protocol/tls_byte_stream.h"
#include "quorvel/testing/loopback.h"

namespace quorvel::protocol {
namespace {

using quorvel::testing::ReadToEndAsync;
using quorvel::testing::RunSync;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 4099);
  return b;
}

asio::awaitable<void> WriteInChunks(ByteStream& stream, const Bytes& data) {
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    co_await stream.WriteAllAsync(ByteView(data.data() + at, n), {});
  }
}

asio::awaitable<Bytes> ReadAll(ByteStream& stream, std::size_t expected) {
  Bytes received(expected);
  co_await ReadExactlyAsync(stream, received, {});
  co_return received;
}

// Both sides write more than the socket buffers hold while they read, so writes wait for room and reads for
// records at the same time on one thread.
TEST(TlsByteStreamTest, BulkBothWaysAtOnceArrivesIntact) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  const Bytes up = Pattern(6 << 20, 1), down = Pattern(6 << 20, 2);
  Bytes atServer, atClient;
  asio::co_spawn(io, WriteInChunks(*client, up), asio::detached);
  asio::co_spawn(io, WriteInChunks(*server, down), asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { atServer = co_await ReadAll(*server, up.size()); }, asio::detached);
  atClient = RunSync(io, ReadAll(*client, down.size()));
  EXPECT_TRUE(atServer == up);
  EXPECT_TRUE(atClient == down);
}

TEST(TlsByteStreamTest, APeerThatClosesWithoutCloseNotifyEndsTheStream) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  const Bytes last = Pattern(1000, 3);
  RunSync(io, [&]() -> asio::awaitable<void> {
    co_await server->WriteAllAsync(last, {});
    co_await server->CloseAsync();
  }());
  EXPECT_TRUE(RunSync(io, ReadAll(*client, last.size())) == last);
  std::uint8_t byte = 0;
  EXPECT_EQ(RunSync(io, client->ReadSomeAsync({&byte, 1}, {})), 0u);
}

// A request, the end of the client's sending, then the answer: the server reads the end and still answers.
TEST(TlsByteStreamTest, UnderTls13AnEndOfSendingLeavesTheOtherDirectionOpen) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  EXPECT_TRUE(client->CarriesHalfClose());
  EXPECT_TRUE(server->CarriesHalfClose());
  const Bytes request = Pattern(3000, 4), answer = Pattern(300000, 5);
  Bytes atServer;
  asio::co_spawn(
      io,
      [&, s = server.get()]() -> asio::awaitable<void> {
        atServer = co_await ReadToEndAsync(*s);
        co_await WriteInChunks(*s, answer);
        co_await s->ShutdownSendAsync({});
      },
      asio::detached);
  const Bytes atClient = RunSync(io, [&, c = client.get()]() -> asio::awaitable<Bytes> {
    co_await c->WriteAllAsync(request, {});
    co_await c->ShutdownSendAsync({});
    co_await c->ShutdownSendAsync({});  // a second end sends nothing more
    co_return co_await ReadToEndAsync(*c);
  }());
  EXPECT_TRUE(atServer == request);
  EXPECT_TRUE(atClient == answer);
}

TEST(TlsByteStreamTest, UnderTls12AnEndClosesBothWays) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  SSL_CTX_set_max_proto_version(identity.context->native_handle(), TLS1_2_VERSION);
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  EXPECT_FALSE(client->CarriesHalfClose());
  EXPECT_FALSE(server->CarriesHalfClose());
  const Bytes last = Pattern(5000, 6);
  RunSync(io, [&, c = client.get()]() -> asio::awaitable<void> {
    co_await c->WriteAllAsync(last, {});
    co_await c->ShutdownSendAsync({});
  }());
  EXPECT_TRUE(RunSync(io, ReadToEndAsync(*server)) == last);
}

// Bytes already buffered inside the TLS layer are served without waiting; a reader that keeps finding them must
// still let other work on the thread run.
TEST(TlsByteStreamTest, AReaderThatNeverWaitsStillLetsOtherWorkRun) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  const Bytes record = Pattern(16000, 5);
  RunSync(io, server->WriteAllAsync(record, {}));
  int ticks = 0;
  bool reading = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (reading) {
          ++ticks;
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
  const auto [ticksDuring, received] = RunSync(io, [&]() -> asio::awaitable<std::pair<int, Bytes>> {
    Bytes got;
    std::uint8_t small[100];
    const int before = ticks;
    while (got.size() < record.size()) {
      const std::size_t n = co_await client->ReadSomeAsync(small, {});
      got.insert(got.end(), small, small + n);
    }
    const int during = ticks - before;
    reading = false;
    co_return std::pair{during, got};
  }());
  EXPECT_TRUE(received == record);
  EXPECT_GE(ticksDuring, 5) << "160 reads from the buffered record should give the thread away several times";
}

// A write into a connection the peer has reset is an error to the caller, never a SIGPIPE that ends the process.
TEST(TlsByteStreamTest, WritingToAResetPeerRaisesAndTheProcessLives) {
  struct sigaction previous {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, &previous);
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  server->Socket().set_option(asio::socket_base::linger(true, 0));  // close with a reset
  server->Socket().close();
  const Bytes chunk = Pattern(65536, 4);
  // The first failing send reports the reset; the ones after it hit a connection that is gone (EPIPE).
  const int failures = RunSync(io, [&]() -> asio::awaitable<int> {
    int failed = 0;
    for (int i = 0; i < 200 && failed < 3; ++i) {
      try {
        co_await client->WriteAllAsync(chunk, {});
      } catch (const std::system_error&) {
        ++failed;
      }
    }
    co_return failed;
  }());
  EXPECT_EQ(failures, 3);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// The descriptor number of a closed stream is soon handed to another connection; a late read on the closed
// stream must not take that connection's bytes.
TEST(TlsByteStreamTest, AReadAfterCloseNeverTouchesAReusedDescriptor) {
  asio::io_context io;
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
  const int closedDescriptor = client->Socket().native_handle();
  RunSync(io, client->CloseAsync());
  // Another connection takes the number over.
  auto [a, b] = quorvel::testing::TcpSocketPair(io);
  auto* reader = &a;
  auto* writer = &b;
  if (b.native_handle() == closedDescriptor) std::swap(reader, writer);
  const bool alias = reader->native_handle() != closedDescriptor;
  if (alias) {
    ASSERT_EQ(::dup2(reader->native_handle(), closedDescriptor), closedDescriptor);
  }
  // Not a TLS record: a read through the old number would fail at once rather than wait for more.
  asio::write(*writer, asio::buffer("mine, not yours", 15));
  std::uint8_t buffer[16];
  EXPECT_THROW(RunSync(io, client->ReadSomeAsync(buffer, {})), std::system_error);
  if (alias) ::close(closedDescriptor);
  EXPECT_EQ(reader->available(), 15u);
}

// A read hands on every whole record that has already arrived, not just the first, so a reader that keeps up
// with a bulk sender makes one read and one write a few records. What follows those records, the peer's close or
// a record that does not open, is told by the next read and no earlier.
TEST(TlsByteStreamTest, OneReadTakesTheRecordsAlreadyHereAndTheNextTellsWhatFollowed) {
  constexpr std::size_t kRecord = 16000;
  constexpr int kRecords = 3;
  // TLS 1.3 adds a 5-byte header, the inner content type and a 16-byte tag to each record.
  constexpr std::size_t kOnTheWire = kRecords * (kRecord + 22);
  // An application-data record whose tag cannot match.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "then a forged record" : "then a close");
    asio::io_context io;
    auto identity = quorvel::testing::MakeTlsServerIdentity();
    auto [client, server] = quorvel::testing::TlsStreamPair(io, identity);
    const Bytes sent = Pattern(kRecord * kRecords, 7);
    RunSync(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRecords; ++i) {
        co_await server->WriteAllAsync(ByteView(sent).subspan(i * kRecord, kRecord), {});
      }
    }());
    if (corrupt) {
      ASSERT_EQ(::send(server->Socket().native_handle(), forged.data(), forged.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(forged.size()));
    } else {
      RunSync(io, server->CloseAsync());
    }
    const std::size_t expected = kOnTheWire + (corrupt ? forged.size() : 0);
    for (int i = 0; i < 500 && client->Socket().available() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // (The server's session tickets may come before the records.)
    ASSERT_GE(client->Socket().available(), expected);

    Bytes received(64 * 1024);
    const std::size_t n = RunSync(io, client->ReadSomeAsync(received, {}));
    ASSERT_EQ(n, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
    if (corrupt) {
      EXPECT_THROW(RunSync(io, client->ReadSomeAsync(received, {})), std::system_error);
    } else {
      EXPECT_EQ(RunSync(io, client->ReadSomeAsync(received, {})), 0u);
    }
  }
}

TEST(TlsByteStreamTest, HandshakeFailuresAndCancellation) {
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  {
    // Plain text where a ClientHello belongs: a TLS error.
    asio::io_context io;
    auto [plain, socket] = quorvel::testing::TcpSocketPair(io);
    TlsByteStream server(std::move(socket), *identity.context, TlsRole::kServer);
    asio::write(plain, asio::buffer("GET / HTTP/1.0\r\n\r\n", 18));
    // Completed on this thread: the error is inspected here, not handed over through a future.
    std::exception_ptr failure;
    asio::co_spawn(io, server.HandshakeAsync({}), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    ASSERT_TRUE(failure) << "the handshake succeeded";
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), asio::error::get_ssl_category()) << e.what();
    }
  }
  {
    // The peer hangs up before answering: the end of the stream, as an error.
    asio::io_context io;
    auto [plain, socket] = quorvel::testing::TcpSocketPair(io);
    TlsByteStream server(std::move(socket), *identity.context, TlsRole::kServer);
    plain.close();
    EXPECT_THROW(RunSync(io, server.HandshakeAsync({})), std::system_error);
  }
  {
    // A silent peer: the handshake waits until it is stopped.
    asio::io_context io;
    auto [silent, socket] = quorvel::testing::TcpSocketPair(io);
    asio::ssl::context clientContext(asio::ssl::context::tls_client);
    TlsByteStream client(std::move(socket), clientContext, TlsRole::kClient);
    std::stop_source stop;
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    timer.async_wait([&](std::error_code) { stop.request_stop(); });
    EXPECT_THROW(RunSync(io, client.HandshakeAsync(stop.get_token())), OperationCancelled);
  }
}

}  // namespace
}  // namespace quorvel::protocol
