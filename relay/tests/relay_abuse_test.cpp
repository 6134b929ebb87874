// The relay against peers that try to wear it down, and against devices that are merely unlucky: each test
// stands for one way a single peer could once stop the relay or cut off somebody else.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/ssl.hpp>
#include <vector>

#include "raw_device.h"

namespace quorvel::relay::testing {
namespace {

using asio::ip::tcp;
using protocol::Bytes;
using protocol::DeviceIdentity;
using protocol::ProtocolMessage;

// Takes the process's free descriptors (all but `spare`) until Release, lowering the soft limit for a while so
// that this stays cheap. The relay runs in this process, so its accepts fail as they would at the limit.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(HighestOpenDescriptor() + 64));
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorSqueeze() { Release(); }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int HighestOpenDescriptor() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    return highest;
  }
  rlimit saved_{};
  std::vector<int> held_;
};

// Connects to `port` while the process is out of descriptors, so that the relay's accept fails, and waits until
// the relay has said so. The connection waits in the listener's backlog.
tcp::socket ConnectWhileOutOfDescriptors(RelayFixture& relay, asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());  // the descriptor (and the io_context's own) before the squeeze
  DescriptorSqueeze squeeze(0);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(WaitUntil([&] { return relay.Log().find("accept failed") != std::string::npos; }));
  return socket;
}

// UBSan, which the asan build pairs with ASan, checks a virtual call through a pipe of its own; with no descriptor
// left it reports every such call as invalid. These two run in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS() GTEST_SKIP() << "UBSan's vptr check needs free descriptors"
#else
#define SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS() (void)0
#endif

TEST(RelayAbuseTest, TheDeviceListenerOutlivesAFailedAccept) {
  SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS();
  RelayFixture relay;
  asio::io_context io;
  tcp::socket waiting = ConnectWhileOutOfDescriptors(relay, io, relay.Port());
  RawDevice device(relay);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(device.Hello()));
  EXPECT_NE(relay.Log().find("device listener: accepting again"), std::string::npos) << relay.Log();
}

TEST(RelayAbuseTest, APublicListenerOutlivesAFailedAccept) {
  SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS();
  RelayFixture relay;
  RawDevice device(relay);
  std::uint16_t port = device.HelloPort();
  asio::io_context io;
  tcp::socket client = ConnectWhileOutOfDescriptors(relay, io, port);
  // The client that waited in the backlog through the failure is served once descriptors are back.
  EXPECT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings()));
}

// Each bound on what remote clients can hold: three clients from one address at a device that never attaches.
TEST(RelayAbuseTest, RemoteClientsAreBoundedPerAddressAndInTotal) {
  struct Case {
    const char* refusal;
    void (*configure)(RelayOptions&);
  };
  const Case cases[] = {
      {"too many remote clients from one address", [](RelayOptions& o) { o.maxRemoteClientsPerAddress = 2; }},
      {"too many pending streams from one address", [](RelayOptions& o) { o.maxPendingStreamsPerAddress = 2; }},
      {"too many pending streams for a device", [](RelayOptions& o) { o.maxPendingStreamsPerDevice = 2; }},
      // the device's control connection and two remote clients fill three
      {"connection limit reached", [](RelayOptions& o) { o.maxConnections = 3; }},
  };
  for (const auto& c : cases) {
    RelayOptions options = RelayFixture::Defaults();
    c.configure(options);
    RelayFixture relay(options);
    RawDevice device(relay);
    std::uint16_t port = device.HelloPort();
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(ConnectRemote(io, port));
    EXPECT_TRUE(WaitUntil([&] { return relay.Refusals(c.refusal) == 1; })) << c.refusal << "\n" << relay.Log();
    EXPECT_TRUE(ClosedWithin(clients.back(), 5s)) << c.refusal;
  }
}

TEST(RelayAbuseTest, NewDevicesFromOneAddressAreRateLimited) {
  RelayOptions options = RelayFixture::Defaults();
  options.registrationBurst = 2;
  options.registrationInterval = std::chrono::hours(1);
  RelayFixture relay(options);
  RawDevice first(relay), second(relay), third(relay);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(first.Hello()));
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(second.Hello()));
  EXPECT_EQ(third.Hello(), ProtocolMessage(protocol::Reject{protocol::RejectReason::RateLimited}));
  EXPECT_EQ(relay.Refusals("registrations rate-limited"), 1u);
  // Devices it knows are never held back.
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(first.Hello()));
}

// One hello from the loopback address `source` (127.0.0.2, ...), as a device behind another address would send it;
// the relay's answer.
ProtocolMessage IntroduceFrom(RelayFixture& relay, const std::string& source, const DeviceIdentity& identity) {
  asio::io_context io;
  return quorvel::testing::RunSync(io, [&]() -> asio::awaitable<ProtocolMessage> {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address(relay.Host()), relay.Port()});
    static asio::ssl::context context(asio::ssl::context::tls_client);
    auto stream = std::make_unique<protocol::TlsByteStream>(std::move(socket), context, protocol::TlsRole::kClient);
    co_await stream->HandshakeAsync({});
    protocol::MessageChannel channel(std::move(stream));
    const ProtocolMessage hello =
        protocol::Hello{protocol::wire::kProtocolVersion, identity.Id(), identity.Secret(), "test"};
    co_await channel.SendAsync(hello);
    co_return co_await channel.ReceiveAsync();
  }());
}

TEST(RelayAbuseTest, NewDevicesSpreadOverManyAddressesAreRateLimitedTogether) {
  RelayOptions options = RelayFixture::Defaults();
  options.registrationBurst = 3;
  options.registrationInterval = std::chrono::hours(1);
  options.globalRegistrationBurst = 5;
  options.globalRegistrationInterval = std::chrono::hours(1);
  RelayFixture relay(options);
  std::vector<DeviceIdentity> welcomed;
  int rateLimited = 0;
  for (int address = 2; address <= 5; ++address) {
    for (int i = 0; i < 3; ++i) {
      const DeviceIdentity device = DeviceIdentity::Create();
      const ProtocolMessage reply = IntroduceFrom(relay, "127.0.0." + std::to_string(address), device);
      if (std::holds_alternative<protocol::Welcome>(reply)) welcomed.push_back(device);
      if (reply == ProtocolMessage(protocol::Reject{protocol::RejectReason::RateLimited})) ++rateLimited;
    }
  }
  EXPECT_EQ(welcomed.size(), 5u);
  EXPECT_EQ(rateLimited, 7);
  EXPECT_EQ(relay.Refusals("new devices rate-limited across all addresses"), 7u);
  EXPECT_EQ(relay.Refusals("registrations rate-limited"), 0u) << "no address went over its own bound";
  // Devices it knows are never held back, from whatever address.
  ASSERT_FALSE(welcomed.empty());
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(IntroduceFrom(relay, "127.0.0.6", welcomed.front())));
}

// Three consecutive loopback ports that can be bound now, below the range the system hands out to outgoing
// connections (of this test among others): a test that fills every port of a relay needs them all.
std::uint16_t ThreeFreePortsNobodyIsHanded() {
  asio::io_context probe;
  auto bindable = [&probe](int port) {
    std::error_code error;
    tcp::acceptor acceptor(probe);
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, error);
    return !error;
  };
  for (int first = 20000 + ::getpid() % 10000; first < 32000; first += 3) {
    if (bindable(first) && bindable(first + 1) && bindable(first + 2)) return static_cast<std::uint16_t>(first);
  }
  throw std::runtime_error("no three free ports below 32000");
}

TEST(RelayAbuseTest, PortsOfNewDevicesThatNeverComeBackReturnToThePool) {
  RelayOptions options = RelayFixture::Defaults();
  options.portFirst = ThreeFreePortsNobodyIsHanded();
  options.portLast = static_cast<std::uint16_t>(options.portFirst + 2);
  options.provisionalReservation = 1s;
  options.provisionalOnline = 300ms;
  options.registrationBurst = 100;
  RelayFixture relay(options);
  const core::RelayEndpoint endpoint{relay.Host(), relay.Port(), relay.Pin()};
  auto hello = [&](const DeviceIdentity& device) { return Introduce(endpoint, device); };
  auto portOf = [](const ProtocolMessage& reply) {
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(reply)) << protocol::ToString(reply);
    return std::holds_alternative<protocol::Welcome>(reply) ? std::get<protocol::Welcome>(reply).port : 0;
  };
  const ProtocolMessage full = protocol::Reject{protocol::RejectReason::RelayFull};

  const DeviceIdentity back = DeviceIdentity::Create(), gone = DeviceIdentity::Create(),
                       honest = DeviceIdentity::Create();
  const std::uint16_t backPort = portOf(hello(back));
  ASSERT_EQ(portOf(hello(back)), backPort);  // it came back
  RawDevice online(relay);                   // stays online past provisionalOnline
  const std::uint16_t onlinePort = online.HelloPort();
  const std::uint16_t gonePort = portOf(hello(gone));
  EXPECT_EQ(hello(honest), full);

  // The port of the device that never came back returns to the pool.
  std::optional<ProtocolMessage> reply;
  for (int i = 0; i < 50 && !std::holds_alternative<protocol::Welcome>(*(reply = hello(honest))); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(*reply)) << relay.Log();
  EXPECT_EQ(portOf(*reply), gonePort);
  ASSERT_EQ(portOf(hello(honest)), gonePort);  // and it comes back: its own now

  // The others keep theirs: the one that came back, and the one that stayed online, now gone.
  online.TakeControl().reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  EXPECT_EQ(hello(DeviceIdentity::Create()), full);
  EXPECT_EQ(portOf(hello(back)), backPort);
  EXPECT_EQ(online.HelloPort(), onlinePort);
}

// A device that keeps sending but never reads: the relay's writes to it would wait for ever.
TEST(RelayAbuseTest, ADeviceThatStopsReadingIsDroppedWithItsWaitingClients) {
  RelayOptions options = RelayFixture::Defaults();
  options.idleTimeout = std::chrono::milliseconds(1000);
  options.pingInterval = std::chrono::hours(1);
  options.attachTimeout = std::chrono::seconds(60);
  RelayFixture relay(options);
  RawDevice device(relay);
  device.LimitReceiveBuffer(4096);  // so the relay's answers fill it soon
  std::uint16_t port = device.HelloPort();
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  ASSERT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings()));

  // Pings in bulk, each answered by a pong nobody reads, until the relay hangs up (or a bound is reached).
  Bytes batch;
  for (int i = 0; i < 2000; ++i) {
    Bytes frame = protocol::EncodeFrame(protocol::Ping{i});
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  bool droppedByRelay = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!droppedByRelay && std::chrono::steady_clock::now() < deadline) {
    try {
      device.Run(protocol::RunWithTimeout(
          {}, 30s, [&](std::stop_token stop) { return device.Control().Stream().WriteAllAsync(batch, stop); }));
    } catch (const protocol::TimeoutError&) {
      break;  // the relay neither reads nor hangs up
    } catch (const std::exception&) {
      droppedByRelay = true;
    }
  }
  EXPECT_TRUE(droppedByRelay) << relay.Log();
  EXPECT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  EXPECT_TRUE(ClosedWithin(client, 5s));
  EXPECT_NE(relay.Log().find("not taking its frames"), std::string::npos) << relay.Log();
}

TEST(RelayAbuseTest, ASilentDeviceIsDroppedWhileATalkingOneStays) {
  RelayOptions options = RelayFixture::Defaults();
  options.idleTimeout = std::chrono::milliseconds(400);
  options.pingInterval = std::chrono::milliseconds(100);
  RelayFixture relay(options);
  RawDevice talking(relay);
  RawDevice silent(relay);
  talking.HelloPort();
  silent.HelloPort();
  const std::string silentId = silent.Identity().Id().ToString();
  // Three times the silence allowed, the talking device pinging all along.
  const auto until = std::chrono::steady_clock::now() + 3 * options.idleTimeout;
  for (std::int64_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    talking.Send(talking.Control(), protocol::Ping{i});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 1; })) << relay.Log();
  EXPECT_NE(relay.Log().find("device " + silentId + " offline: silent too long"), std::string::npos) << relay.Log();
  EXPECT_EQ(relay.Log().find("device " + talking.Identity().Id().ToString() + " offline"), std::string::npos);
  bool closed = false;
  silent.ReceiveUntilClosed(silent.Control(), 2s, closed);
  EXPECT_TRUE(closed);
}

TEST(RelayAbuseTest, AttachedStreamsOutliveANewLoginOfTheirDevice) {
  RelayFixture relay;
  RawDevice device(relay);
  std::uint16_t port = device.HelloPort();
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  auto open = std::get<protocol::OpenStream>(device.ReceiveSkippingPings());
  auto stream = device.Attach(open.token);
  asio::write(client, asio::buffer(std::string("ping")));
  EXPECT_EQ(device.Read(*stream, 4), "ping");

  // The device comes back over a new network: a new control connection replaces the old one.
  EXPECT_EQ(device.HelloPort(), port);
  device.Write(*stream, "still here");
  std::string back(10, '\0');
  asio::read(client, asio::buffer(back.data(), back.size()));
  EXPECT_EQ(back, "still here");
  asio::write(client, asio::buffer(std::string("and back")));
  EXPECT_EQ(device.Read(*stream, 8), "and back");
}

// Clients that connect and leave, more of them than there are waiting places; the device never attaches. A client
// that spoke before it left may have only ended its sending (a request waiting for its answer): it gives its place
// back as well, and its stream still waits for the device.
TEST(RelayAbuseTest, ARemoteClientThatLeavesFreesItsPendingSlotAtOnce) {
  const struct {
    const char* sends;
    std::size_t waitingAfterwards;
  } cases[] = {{.sends = "", .waitingAfterwards = 0}, {.sends = "GET / HTTP/1.0\r\n\r\n", .waitingAfterwards = 4}};
  for (const auto& c : cases) {
    RelayOptions options = RelayFixture::Defaults();
    options.maxPendingStreamsPerDevice = 2;
    options.attachTimeout = std::chrono::seconds(60);
    RelayFixture relay(options);
    RawDevice device(relay);
    std::uint16_t port = device.HelloPort();
    asio::io_context io;
    std::vector<tcp::socket> gone;
    for (int i = 0; i < 4; ++i) {
      tcp::socket client = ConnectRemote(io, port);
      ASSERT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings())) << c.sends << i;
      asio::write(client, asio::buffer(std::string(c.sends)));
      client.close();
      EXPECT_TRUE(WaitUntil([&] { return relay.Metrics().streamsWaiting.load() == 0; })) << c.sends << i;
    }
    EXPECT_EQ(relay.PendingStreams(), c.waitingAfterwards) << c.sends;
    EXPECT_EQ(relay.Refusals("too many pending streams"), 0u) << relay.Log();
    EXPECT_EQ(relay.Refusals("stream not attached in time"), 0u) << relay.Log();
  }
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A client that spoke and waits for its device costs the relay nothing while it waits: its bytes are not left
// on its socket to wake the relay again and again.
TEST(RelayAbuseTest, AWaitingClientThatSpokeDoesNotKeepTheRelayBusy) {
  RelayOptions options = RelayFixture::Defaults();
  options.attachTimeout = std::chrono::seconds(1);
  RelayFixture relay(options);
  RawDevice device(relay);
  const std::uint16_t port = device.HelloPort();
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  ASSERT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings()));
  const double before = ProcessCpuSeconds();
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  char byte;
  std::error_code closed;
  client.read_some(asio::buffer(&byte, 1), closed);  // until the attach time limit closes it
  EXPECT_TRUE(closed) << "the relay answered a client whose stream was never attached";
  EXPECT_LT(ProcessCpuSeconds() - before, 0.3) << "a second of waiting took this much processor time";
}

// What a client sends before its stream is attached, more than the relay holds for it, reaches the device whole
// and in order.
TEST(RelayAbuseTest, WhatAClientSendsBeforeTheAttachArrivesWhole) {
  RelayFixture relay;
  RawDevice device(relay);
  const std::uint16_t port = device.HelloPort();
  asio::io_context io;
  tcp::socket client = ConnectRemote(io, port);
  const auto open = std::get<protocol::OpenStream>(device.ReceiveSkippingPings());
  std::string request(100000, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 23);
  asio::write(client, asio::buffer(request));
  client.shutdown(tcp::socket::shutdown_send);
  auto stream = device.Attach(open.token);
  EXPECT_EQ(device.Read(*stream, request.size()), request);
}

TEST(RelayAbuseTest, ABusyRegisteredPortIsStoodInForAndReclaimed) {
  RelayOptions options = RelayFixture::Defaults();
  options.portReclaimInterval = std::chrono::milliseconds(100);
  RelayFixture relay(options);
  RawDevice device(relay);
  const std::uint16_t registered = device.HelloPort();
  device.TakeControl().reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));

  // Another program takes the port while the device is away.
  asio::io_context io;
  auto blocker = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), registered));
  const std::uint16_t standIn = device.HelloPort();
  EXPECT_NE(standIn, registered);
  EXPECT_EQ(relay.ReservedPort(device.Identity().Id()), registered);

  // Once the port is free the relay takes it back for the device, without a reconnect.
  blocker.reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.Log().find("is back on its port") != std::string::npos; }));
  tcp::socket client = ConnectRemote(io, registered);
  EXPECT_TRUE(std::holds_alternative<protocol::OpenStream>(device.ReceiveSkippingPings()));
  EXPECT_EQ(device.HelloPort(), registered);
}

// Junk connections from the device's own address (a shared NAT) must not keep the device out.
TEST(RelayAbuseTest, SilentConnectionsFromADevicesAddressDoNotBlockIt) {
  RelayOptions options = RelayFixture::Defaults();
  options.maxConnectionsPerAddress = 5;
  options.maxUnauthenticatedPerAddress = 5;
  RelayFixture relay(options);
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 12; ++i) flood.push_back(ConnectRemote(io, relay.Port()));
  ASSERT_TRUE(WaitUntil([&] { return relay.Refusals("unauthenticated connection displaced") == 7; })) << relay.Log();

  // While the flood stays open, the device logs in, a remote client arrives and its stream is attached.
  RawDevice device(relay);
  std::uint16_t port = device.HelloPort();
  tcp::socket client = ConnectRemote(io, port);
  auto open = std::get<protocol::OpenStream>(device.ReceiveSkippingPings());
  auto stream = device.Attach(open.token);
  asio::write(client, asio::buffer(std::string("through")));
  EXPECT_EQ(device.Read(*stream, 7), "through");
  EXPECT_EQ(relay.Refusals("too many devices from one address"), 0u);
}

// Bytes of a frame written by hand.
Bytes Frame(std::uint8_t kind, const Bytes& payload) {
  Bytes frame{kind, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes HelloPayload(const DeviceIdentity& identity, const Bytes& clientVersion) {
  Bytes payload{protocol::wire::kProtocolVersion};
  payload.insert(payload.end(), identity.Id().Value().begin(), identity.Id().Value().end());
  payload.insert(payload.end(), identity.Secret().begin(), identity.Secret().end());
  payload.push_back(static_cast<std::uint8_t>(clientVersion.size()));
  payload.insert(payload.end(), clientVersion.begin(), clientVersion.end());
  return payload;
}

TEST(RelayAbuseTest, MalformedOrMisplacedFramesCloseTheConnection) {
  RelayFixture relay;
  RawDevice device(relay);
  const Bytes token(protocol::wire::kTokenLength, 0x42);
  const Bytes valid = HelloPayload(device.Identity(), {'v', '1'});
  Bytes trailing = valid;
  trailing.push_back(0);
  struct Case {
    const char* name;
    bool afterHello;  // sent on a welcomed control connection, or as the first frame
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"hello with a byte after its fields", false, Frame(1, trailing)},
      {"hello whose version text is not UTF-8", false, Frame(1, HelloPayload(device.Identity(), {0xC3, 0x28}))},
      {"nine-byte ping", true, Frame(6, Bytes(9))},
      {"welcome", true, Frame(2, {0x1F, 0x90, 0x00})},
      {"reject", true, Frame(3, {0x00})},
      {"open-stream", true, Frame(4, token)},
      {"attach on a control connection", true, Frame(5, token)},
      {"second hello", true, Frame(1, valid)},
  };
  for (const auto& c : cases) {
    std::unique_ptr<protocol::MessageChannel> channel;
    if (c.afterHello) {
      ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(device.Hello())) << c.name;
      channel = device.TakeControl();
    } else {
      channel = device.Connect();
    }
    device.Run([&]() -> asio::awaitable<void> { co_await channel->Stream().WriteAllAsync(c.frame, {}); }());
    // Whatever comes back (never a welcome for a bad hello), the connection ends.
    bool closed = false;
    for (const auto& reply : device.ReceiveUntilClosed(*channel, 3s, closed)) {
      EXPECT_FALSE(std::holds_alternative<protocol::Welcome>(reply)) << c.name;
    }
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(relay.Refusals("malformed first frame"), 2u);
  EXPECT_EQ(relay.Refusals("malformed or misplaced frame on a control connection"), 6u);
}

}  // namespace
}  // namespace quorvel::relay::testing
