// What the relay's default bounds let honest users do: many people behind one address, a device carrying many
// streams, and streams left idle for a long time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "raw_device.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using asio::ip::tcp;

// Echoes on 127.0.0.1 with a coroutine per connection on one thread of its own, so that it holds thousands.
class AsyncEchoService {
 public:
  AsyncEchoService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, AcceptAsync(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsyncEchoService() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> AcceptAsync() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, EchoAsync(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> EchoAsync(tcp::socket socket) {
    char buffer[4096];
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer, n), asio::use_awaitable);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Remote clients from 127.0.0.1, all driven from one thread: each connects, sends a line and reads it back.
class RemoteCrowd {
 public:
  // Connects `count` more clients at once; each makes one round trip and stays connected. The number that did.
  int Join(std::uint16_t port, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<tcp::socket>(io_));
      asio::co_spawn(io_, RoundTripAsync(*clients_.back(), port), [&done](std::exception_ptr error, bool ok) {
        if (!error && ok) ++done;
      });
    }
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
    return done;
  }
  // Another round trip on every connection that is still open; the number that made it.
  int TalkAgain() {
    int done = 0;
    for (auto& client : clients_) {
      asio::co_spawn(io_, RoundTripAsync(*client, 0), [&done](std::exception_ptr error, bool ok) {
        if (!error && ok) ++done;
      });
    }
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
    return done;
  }

 private:
  static asio::awaitable<bool> RoundTripAsync(tcp::socket& client, std::uint16_t port) {
    if (port != 0) co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    const std::string line = "hello from one address\n";
    co_await asio::async_write(client, asio::buffer(line), asio::use_awaitable);
    std::string back(line.size(), '\0');
    co_await asio::async_read(client, asio::buffer(back.data(), back.size()), asio::use_awaitable);
    co_return back == line;
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> clients_;
};

// Descriptors for `needed` connections in this process; false when the system does not allow as many.
bool RaiseOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class HonestLoadTest : public ::testing::Test {
 protected:
  std::uint16_t GoOnline(RelayFixture& relay) {
    const std::uint16_t port = StartOnline(tunnel_, relay, echo_.Port());
    EXPECT_NE(port, 0);
    return port;
  }

  AsyncEchoService echo_;
  std::optional<TunnelHarness> tunnel_;
};

// A school or a café behind one address: a few hundred people join in the same second, with the relay's default
// bounds.
TEST_F(HonestLoadTest, ThreeHundredClientsFromOneAddressJoiningAtOnceAreAllServed) {
  if (!RaiseOpenFileLimit(4096)) GTEST_SKIP() << "the system allows fewer than 4096 open files";
  RelayFixture relay;
  const std::uint16_t port = GoOnline(relay);
  RemoteCrowd crowd;
  EXPECT_EQ(crowd.Join(port, 300), 300) << relay.Log();
  EXPECT_EQ(relay.Refusals(""), 0u) << relay.Log();
}

// ... and a thousand of them, joining over a while, keep their connections open, idle, then speak again.
TEST_F(HonestLoadTest, AThousandIdleConnectionsFromOneAddressAreAllHeld) {
  if (!RaiseOpenFileLimit(8192)) GTEST_SKIP() << "the system allows fewer than 8192 open files";
  RelayFixture relay;
  const std::uint16_t port = GoOnline(relay);
  RemoteCrowd crowd;
  for (int wave = 0; wave < 10; ++wave) ASSERT_EQ(crowd.Join(port, 100), 100) << wave << "\n" << relay.Log();
  EXPECT_EQ(relay.Metrics().streamsActive.load(), 1000);
  EXPECT_EQ(crowd.TalkAgain(), 1000);
}

// A device's stream connections all come from its address; they count against the device's streams, not against
// that address's bound on devices.
TEST_F(HonestLoadTest, ADevicesStreamsDoNotCountAgainstItsAddress) {
  RelayOptions options = RelayFixture::Defaults();
  options.maxConnectionsPerAddress = 3;
  RelayFixture relay(options);
  const std::uint16_t port = GoOnline(relay);
  RemoteCrowd crowd;
  EXPECT_EQ(crowd.Join(port, 20), 20) << relay.Log();
  // The address's bound is for devices: two more fit beside this one, a third is refused by name.
  RawDevice second(relay), third(relay), fourth(relay);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(second.Hello()));
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(third.Hello()));
  EXPECT_EQ(fourth.Hello(), protocol::ProtocolMessage(protocol::Reject{protocol::RejectReason::RelayFull}));
  EXPECT_EQ(relay.Refusals("too many devices from one address"), 1u);
  EXPECT_NE(relay.Log().find("(device " + fourth.Identity().Id().ToString() + ")"), std::string::npos) << relay.Log();
}

TEST_F(HonestLoadTest, AStreamThatCarriesNothingForTheIdleLimitIsClosed) {
  RelayOptions options = RelayFixture::Defaults();
  options.streamIdleTimeout = std::chrono::seconds(1);
  RelayFixture relay(options);
  const std::uint16_t port = GoOnline(relay);
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  const std::string line = "one line, then nothing\n";
  asio::write(client, asio::buffer(line));
  std::string back(line.size(), '\0');
  asio::read(client, asio::buffer(back.data(), back.size()));
  EXPECT_TRUE(ClosedWithin(client, std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return relay.Metrics().streamsActive.load() == 0; }));
}

}  // namespace
}  // namespace quorvel::relay::testing
