// The relay on more threads than there are cores, hammered: many devices and streams at once, devices logging in
// again while their streams are being opened, and stream attaches racing their time limit. Whatever the
// interleaving, every remote client is paired with exactly one device connection or with none, and nothing is
// left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "raw_device.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using asio::ip::tcp;
using protocol::ProtocolMessage;

constexpr std::string_view kUnknownToken = "stream attach with an unknown token";
constexpr std::string_view kNotAttached = "stream not attached in time";

RelayOptions ManyDevices() {
  RelayOptions options = RelayFixture::Defaults();
  options.threads = 4;
  // Every device and client of the test comes from 127.0.0.1.
  options.registrationBurst = 64;
  options.maxPendingStreamsPerAddress = 64;
  return options;
}

// What a remote client saw: the device's answer, or the end of its connection.
struct ClientOutcome {
  bool answered = false;
  std::string text;
};

// A remote client that sends `ping` and waits for up to `size` bytes or the end.
ClientOutcome SpeakAndListen(std::uint16_t port, const std::string& ping, std::size_t size) {
  asio::io_context io;
  tcp::socket socket = ConnectRemote(io, port);
  asio::write(socket, asio::buffer(ping));
  ClientOutcome outcome;
  outcome.text.resize(size);
  std::error_code error;
  asio::read(socket, asio::buffer(outcome.text.data(), size), error);
  outcome.answered = !error;
  return outcome;
}

// The attach connection's side of a round: relayed (it reads the client's ping, and its pong reaches the client)
// or turned away (closed before any byte came).
bool AttachAndAnswer(RawDevice& device, const protocol::StreamToken& token, const std::string& ping,
                     const std::string& pong) {
  std::unique_ptr<protocol::MessageChannel> stream;
  try {
    stream = device.Attach(token);
    const std::string got = device.Read(*stream, ping.size());
    EXPECT_EQ(got, ping);
    device.Write(*stream, pong);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One round of a race: a remote client speaks at `port`, `device` is asked for the stream, and `answer(token, ping,
// pong)` races to serve it (true when it was relayed). The client must have been answered exactly when the attach
// was; true when it was.
using Answer = std::function<bool(const protocol::StreamToken&, const std::string& ping, const std::string& pong)>;
bool RaceRound(std::uint16_t port, RawDevice& device, int round, const Answer& answer) {
  const std::string ping = "ping " + std::to_string(round);
  const std::string pong = "pong " + std::to_string(round);
  ClientOutcome client;
  std::thread remote([&] { client = SpeakAndListen(port, ping, pong.size()); });
  auto open = std::get<protocol::OpenStream>(device.ReceiveSkippingPings());
  const bool attached = answer(open.token, ping, pong);
  remote.join();
  EXPECT_EQ(client.answered, attached) << round;
  if (client.answered) {
    EXPECT_EQ(client.text, pong) << round;
  }
  return attached;
}

TEST(RelayThreadsTest, ManyDevicesAndStreamsAtOnceEachGetTheirOwnBytes) {
  RelayFixture relay(ManyDevices());
  EchoService echo;
  constexpr int kDevices = 8;
  constexpr int kClientsAtOnce = 6;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<TunnelHarness>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<TunnelHarness>(core::RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()},
                                                      protocol::DeviceIdentity::Create(), echo.Port()));
    devices.back()->Start();
  }
  std::vector<std::uint16_t> ports;
  for (auto& device : devices) {
    ASSERT_TRUE(device->WaitOnline());
    ports.push_back(device->Online().port);
  }
  EXPECT_EQ(relay.OnlineDevices(), static_cast<std::size_t>(kDevices));

  // Every client sends bytes no other client sends, so a stream joined to the wrong device connection shows.
  std::atomic<int> wrong = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> clients;
  for (int d = 0; d < kDevices; ++d) {
    for (int c = 0; c < kClientsAtOnce; ++c) {
      clients.emplace_back([&, d, c] {
        std::mt19937 random(static_cast<unsigned>(d * 100 + c));
        for (int round = 0; round < kRounds; ++round) {
          std::string text =
              "device " + std::to_string(d) + " client " + std::to_string(c) + " round " + std::to_string(round) + " ";
          text.resize(16 * 1024 + random() % 4096, static_cast<char>('a' + random() % 26));
          try {
            if (RoundTrip(ports[d], text) != text) ++wrong;
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    }
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(relay.Metrics().streamsOpened, static_cast<std::uint64_t>(kDevices * kClientsAtOnce * kRounds));
  EXPECT_TRUE(WaitUntil([&] { return relay.Metrics().streamsActive == 0; }));
  EXPECT_EQ(relay.PendingStreams(), 0u);
  for (auto& device : devices) device->Stop();
  EXPECT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0 && relay.Metrics().controlConnections == 0; }));
}

TEST(RelayThreadsTest, AStopWithStreamsOnEveryThreadClosesThemAllAndEnds) {
  RelayFixture relay(ManyDevices());
  EchoService echo;
  std::vector<std::unique_ptr<TunnelHarness>> devices;
  for (int i = 0; i < 4; ++i) {
    devices.push_back(std::make_unique<TunnelHarness>(core::RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()},
                                                      protocol::DeviceIdentity::Create(), echo.Port()));
    devices.back()->Start();
    ASSERT_TRUE(devices.back()->WaitOnline());
  }
  // Streams left open, spread over the relay's threads with their devices' connections.
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (auto& device : devices) {
    for (int i = 0; i < 3; ++i) {
      clients.push_back(ConnectRemote(io, static_cast<std::uint16_t>(device->Online().port)));
      asio::write(clients.back(), asio::buffer(std::string("x")));
      char echoed = 0;
      asio::read(clients.back(), asio::buffer(&echoed, 1));
    }
  }
  EXPECT_EQ(relay.Metrics().streamsActive, 12);
  const auto started = std::chrono::steady_clock::now();
  relay.Stop();  // returns once every thread has finished
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (auto& client : clients) EXPECT_TRUE(ClosedWithin(client, std::chrono::seconds(5)));
}

// Two connections of one device: one attaches the stream the relay asked for while the other logs in again,
// which ends the first session and the clients it had waiting.
TEST(RelayThreadsTest, ALoginRacingAStreamAttachPairsTheClientOnceOrClosesBoth) {
  RelayFixture relay(ManyDevices());
  const auto identity = protocol::DeviceIdentity::Create();
  RawDevice first(relay, identity);
  RawDevice second(relay, identity);
  RawDevice* current = &first;
  RawDevice* next = &second;
  const std::uint16_t port = current->HelloPort();
  constexpr int kRounds = 30;
  int relayed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool attached = RaceRound(port, *current, round, [&](const auto& token, const auto& ping, const auto& pong) {
      bool served = false;
      std::thread attach([&] { served = AttachAndAnswer(*current, token, ping, pong); });
      EXPECT_EQ(next->HelloPort(), port) << round;
      attach.join();
      return served;
    });
    relayed += attached ? 1 : 0;
    std::swap(current, next);
  }
  EXPECT_EQ(relay.Refusals(std::string(kUnknownToken)), static_cast<std::uint64_t>(kRounds - relayed));
  EXPECT_EQ(relay.Refusals(std::string(kNotAttached)), 0u);
  EXPECT_TRUE(WaitUntil([&] { return relay.PendingStreams() == 0 && relay.Metrics().streamsActive == 0; }));
  EXPECT_EQ(relay.OnlineDevices(), 1u);
  std::printf("relayed %d of %d rounds; the login won the others\n", relayed, kRounds);
}

TEST(RelayThreadsTest, AnAttachRacingItsTimeLimitPairsTheClientOnceOrClosesBoth) {
  RelayOptions options = ManyDevices();
  options.attachTimeout = std::chrono::milliseconds(60);
  RelayFixture relay(options);
  RawDevice device(relay);
  const std::uint16_t port = device.HelloPort();
  constexpr int kRounds = 40;
  std::mt19937 random(7);
  int relayed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool attached = RaceRound(port, device, round, [&](const auto& token, const auto& ping, const auto& pong) {
      // Around the limit: the attach's own TLS handshake comes on top of the pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 50));
      return AttachAndAnswer(device, token, ping, pong);
    });
    relayed += attached ? 1 : 0;
  }
  // Each client left waiting is counted once as not attached in time, and its late attach once as unknown.
  EXPECT_EQ(relay.Refusals(std::string(kNotAttached)), static_cast<std::uint64_t>(kRounds - relayed));
  EXPECT_EQ(relay.Refusals(std::string(kUnknownToken)), static_cast<std::uint64_t>(kRounds - relayed));
  EXPECT_EQ(relay.Metrics().attachTimeouts, static_cast<std::uint64_t>(kRounds - relayed));
  EXPECT_TRUE(WaitUntil([&] { return relay.PendingStreams() == 0 && relay.Metrics().streamsActive == 0; }));
  std::printf("relayed %d of %d rounds; the time limit won the others\n", relayed, kRounds);
}

}  // namespace
}  // namespace quorvel::relay::testing
