// How a relayed stream ends, through the real relay and the real tunnel client: each direction's end travels on
// its own, and nothing queued is lost to a reset.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <functional>

#include "raw_device.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using asio::ip::tcp;

std::string Pattern(std::size_t n, int seed) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

// A local service on 127.0.0.1 that serves each connection with `serve`, on a thread of its own (blocking calls
// keep the test's server obvious).
class LocalService {
 public:
  explicit LocalService(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        std::error_code error;
        acceptor_.accept(socket, error);
        if (error) return;
        serve_(socket);
      }
    });
  }
  ~LocalService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
};

// Reads until the peer's end; a reset ends the reading too, keeping what came before it.
std::string ReadToEnd(tcp::socket& socket) {
  std::string received;
  char buffer[16384];
  std::error_code error;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) return received;
    received.append(buffer, n);
  }
}

class StreamEndTest : public ::testing::Test {
 protected:
  std::uint16_t GoOnline(std::uint16_t localPort) {
    const std::uint16_t port = StartOnline(tunnel_, relay_, localPort);
    EXPECT_NE(port, 0);
    return port;
  }

  RelayFixture relay_;
  std::optional<TunnelHarness> tunnel_;
};

// An HTTP/1.0 client, or `printf ... | nc -N`: the request, then the end of the client's sending. The server
// answers only once it has read that end.
TEST_F(StreamEndTest, AClientThatEndsItsRequestGetsTheWholeAnswer) {
  const std::string request = Pattern(2000, 1), answer = Pattern(256 * 1024, 2);
  std::string seenByServer;
  LocalService service([&](tcp::socket& socket) {
    seenByServer = ReadToEnd(socket);
    std::error_code ignored;
    asio::write(socket, asio::buffer(answer), ignored);
  });
  const std::uint16_t port = GoOnline(service.Port());
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  asio::write(client, asio::buffer(request));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(client).size(), answer.size());
  EXPECT_TRUE(seenByServer == request);
}

// The server writes a megabyte and closes; the remote client reads slowly and sends a byte after the end has
// reached the relay. Every byte of the megabyte still arrives.
TEST_F(StreamEndTest, AByteSentAfterTheServersEndCostsTheClientNothingOfWhatWasQueued) {
  const std::string megabyte = Pattern(1 << 20, 3);
  LocalService service([&](tcp::socket& socket) {
    std::error_code ignored;
    asio::write(socket, asio::buffer(megabyte), ignored);
  });
  const std::uint16_t port = GoOnline(service.Port());
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  // A small window keeps most of the megabyte queued at the relay.
  client.set_option(asio::socket_base::receive_buffer_size(16384));
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(WaitUntil([&] { return relay_.Metrics().bytesFromDevice.load() >= megabyte.size(); }));
  asio::write(client, asio::buffer("!", 1));
  const std::string received = ReadToEnd(client);
  EXPECT_EQ(received.size(), megabyte.size());
  EXPECT_TRUE(received == megabyte);
}

}  // namespace
}  // namespace quorvel::relay::testing
