/*
 * Runs the tunnel client against relays on loopback: first connection, bytes in both directions,
 * refusals, restarts, stops, and failover along a list of relays. The harness records each state
 * the client announces, and the tests judge that record: Connecting entries carry the attempt
 * number and the reason the last attempt failed, and a run ends in Offline. The record grows while
 * the client runs, so a test waits for a condition before reading it, and often stops the tunnel
 * first. The sorting of errors and the text of states are checked without any connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ssl.hpp>
#include <future>
#include <optional>

#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/testing/certificates.h"
#include "quorvel/testing/loopback.h"
#include "raw_device.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using core::RelayEndpoint;
using core::TunnelConnecting;
using core::TunnelOffline;
using core::TunnelOnline;
using core::TunnelRefused;
using protocol::DeviceIdentity;
using protocol::RejectReason;

// Also used on a relay that has been stopped, so host, port and pin must stay readable after
// Stop().
RelayEndpoint EndpointOf(RelayFixture& relay) { return {relay.Host(), relay.Port(), relay.Pin()}; }

// Keeps order and repeats and drops the other states: Connecting 0, Online, Connecting 0,
// Connecting 1 gives {0, 0, 1}. A 0 that is not the first therefore marks the start of a new
// series.
std::vector<int> ConnectingAttempts(const std::vector<RecordedState>& states) {
  std::vector<int> attempts;
  for (const auto& s : states) {
    if (auto* c = std::get_if<TunnelConnecting>(&s.state)) attempts.push_back(c->attempt);
  }
  return attempts;
}

TEST(TunnelClientTest, GoesOnlineAtTheAnnouncedAddressAndRelaysBytesBothWays) {
  RelayFixture relay;
  EchoService echo;
  TunnelHarness tunnel(EndpointOf(relay), DeviceIdentity::Create(), echo.Port());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  TunnelOnline online = tunnel.Online();
  EXPECT_EQ(online.host, "127.0.0.1");
  EXPECT_GE(online.port, relay.Options().portFirst);
  EXPECT_LE(online.port, relay.Options().portLast);
  EXPECT_EQ(online.address, "127.0.0.1:" + std::to_string(online.port));
  std::string big(100000, 'x');
  // A repeating alphabet instead of one letter makes lost or reordered pieces show up in the
  // comparison, unless they shift the text by a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(online.port), "hello through the relay"), "hello through the relay");
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(online.port), big), big);
  // A single attempt for the whole test: both round trips went through the first session, with no
  // reconnection hidden between them.
  EXPECT_EQ(ConnectingAttempts(tunnel.States()), std::vector<int>{0});
}

TEST(TunnelClientTest, ServesManyRemoteClientsAtOnce) {
  RelayOptions options = RelayFixture::Defaults();
  // The limit per address would otherwise be the one these clients meet, before the limit per
  // device that the test wants to fill.
  options.maxPendingStreamsPerAddress = options.maxPendingStreamsPerDevice;  // every client here is 127.0.0.1
  RelayFixture relay(options);
  EchoService echo;
  TunnelHarness tunnel(EndpointOf(relay), DeviceIdentity::Create(), echo.Port());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  auto port = static_cast<std::uint16_t>(tunnel.Online().port);
  // As many as may wait for their streams at once: the device opens all their connections together from one
  // address, and none of them may be taken for a flood.
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < relay.Options().maxPendingStreamsPerDevice; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      // Both length and filler depend on the client, so bytes that end up in another client's
      // stream cannot go unnoticed: client 2 sends its name and 5002 times `C`, client 3 its name
      // and 5003 times `D`.
      std::string text = "client " + std::to_string(i) + std::string(5000 + i, static_cast<char>('A' + i));
      return RoundTrip(port, text) == text;
    }));
  }
  // get() waits for the client and rethrows what it threw, so a failed connection fails the test
  // too.
  for (auto& c : clients) EXPECT_TRUE(c.get());
}

TEST(TunnelClientTest, ComesBackOnTheSamePortAfterARelayRestart) {
  RelayFixture relay;
  EchoService echo;
  TunnelHarness tunnel(EndpointOf(relay), DeviceIdentity::Create(), echo.Port());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  int port = tunnel.Online().port;
  relay.Stop();
  // Attempt 2 is announced only after attempts 0 and 1 have failed against the stopped relay, so
  // the old session is certainly over before the relay starts again.
  ASSERT_TRUE(tunnel.WaitForAttempt(2));
  relay.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  EXPECT_EQ(tunnel.Online().port, port);
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(port), "again"), "again");
  // Attempts climb while the relay is away and start from 0 right after the online session.
  std::vector<int> attempts = ConnectingAttempts(tunnel.States());
  ASSERT_GE(attempts.size(), 4u);
  // The expected row is 0, 0, 1, 2 and so on: entry 0 is the first connection, entry 1 is the
  // attempt 0 that follows the lost session, and from there each entry is its index minus one.
  for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i == 0 ? 0 : static_cast<int>(i) - 1);
}

TEST(TunnelClientTest, WrongPinKeepsRetryingWithTheDelaysOfTheTable) {
  RelayFixture relay;
  auto otherKey = quorvel::testing::GenerateKey();
  auto other = quorvel::testing::SelfSigned(otherKey.get(), "other");
  // The relay itself is in order and only the pin is foreign, so the TCP connection succeeds and
  // the attempt fails on the key.
  RelayEndpoint endpoint = EndpointOf(relay).WithPin(protocol::ComputePin(other.get()));
  TunnelHarness tunnel(endpoint, DeviceIdentity::Create(), ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitForAttempt(4));
  tunnel.Stop();
  auto states = tunnel.States();
  std::vector<RecordedState> connecting;
  for (const auto& s : states) {
    if (std::holds_alternative<TunnelConnecting>(s.state)) connecting.push_back(s);
    EXPECT_FALSE(std::holds_alternative<TunnelOnline>(s.state));
  }
  // Attempts 0 to 4 make five entries. Attempt 0 has nothing before it, so its failure is None and
  // the loop below starts at 1.
  ASSERT_GE(connecting.size(), 5u);
  EXPECT_EQ(std::get<TunnelConnecting>(connecting[0].state).lastFailure, core::ConnectFailure::None);
  for (std::size_t n = 1; n < connecting.size(); ++n) {
    EXPECT_EQ(std::get<TunnelConnecting>(connecting[n].state).attempt, static_cast<int>(n));
    // Each retry says why: the relay answered, but not with the pinned key (a relay that is down reads otherwise).
    EXPECT_EQ(std::get<TunnelConnecting>(connecting[n].state).lastFailure, core::ConnectFailure::KeyMismatch);
    // Attempt n follows a wait of entry min(n, 5), scaled for the test.
    auto expected = core::TunnelClient::ReconnectDelays[std::min<std::size_t>(n, 5)] * TunnelHarness::Fast().delayScale;
    // Only a lower bound, because the time between two entries also holds the failed handshake.
    // From the fifth retry on the wait no longer grows: attempt 7 uses entry 5, just as attempt 5
    // does.
    EXPECT_GE(connecting[n].at - connecting[n - 1].at, std::chrono::duration_cast<Clock::duration>(expected));
  }
  EXPECT_TRUE(std::holds_alternative<TunnelOffline>(states.back().state));
}

TEST(TunnelClientTest, ARelayThatIsDownReadsAsUnreachable) {
  TunnelHarness tunnel(RelayEndpoint{"127.0.0.1", ClosedPort(), std::string(44, 'A')}, DeviceIdentity::Create(),
                       ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitForAttempt(1));
  // Attempt 0 is announced before anything has failed, so the reason can be read from attempt 1
  // on. The condition accepts later attempts too, as the client keeps retrying while the test
  // looks.
  EXPECT_TRUE(tunnel.WaitFor([](const core::TunnelState& s) {
    auto* c = std::get_if<TunnelConnecting>(&s);
    return c && c->attempt >= 1 && c->lastFailure == core::ConnectFailure::Unreachable;
  }));
}

// An error that is not transient (a pin that is not base64 at all) ends the run, and the offline state says why.
TEST(TunnelClientTest, AnErrorThatEndsTheRunIsTheOfflineStatesReason) {
  RelayFixture relay;
  TunnelHarness tunnel(EndpointOf(relay).WithPin("not base64 at all!"), DeviceIdentity::Create(), ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(WaitUntil([&] { return tunnel.Finished(); }));
  // Read after the run has finished, when no further state can replace it.
  const core::TunnelState last = tunnel.Client().State();
  ASSERT_TRUE(std::holds_alternative<TunnelOffline>(last)) << core::ToString(last);
  ASSERT_TRUE(std::get<TunnelOffline>(last).error);
  EXPECT_FALSE(std::get<TunnelOffline>(last).error->empty());
  // The exception also comes out of the run itself. A final refusal differs here: it ends the run
  // with no error.
  EXPECT_TRUE(tunnel.Error());
}

TEST(TunnelClientTest, TerminalRefusalEndsTheRunWithRefusedThenOffline) {
  RelayFixture relay;
  DeviceIdentity owner = DeviceIdentity::Create();
  {
    // The first session makes the relay learn the owner's identity. The harness is gone at the end
    // of the block, so the conflict below comes from what the relay remembers and not from two
    // sessions at once.
    TunnelHarness first(EndpointOf(relay), owner, ClosedPort());
    first.Start();
    ASSERT_TRUE(first.WaitOnline());
  }
  // Same id, but 32 fresh random bytes in place of the owner's secret.
  DeviceIdentity impostor(owner.Id(), protocol::SecureRandomBytes(32));
  TunnelHarness tunnel(EndpointOf(relay), impostor, ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(WaitUntil([&] { return tunnel.Finished(); }));
  EXPECT_EQ(tunnel.Error(), nullptr);  // a normal end
  auto states = tunnel.States();
  ASSERT_GE(states.size(), 3u);
  // Counted from the end because the refusal must be the last thing before Offline, with no
  // Connecting in between: this refusal is not retried.
  EXPECT_EQ(states[states.size() - 2].state, core::TunnelState(TunnelRefused{RejectReason::IdentityConflict}));
  EXPECT_EQ(states.back().state, core::TunnelState(TunnelOffline{}));
}

TEST(TunnelClientTest, OpenStreamWhileTheServiceIsDownSendsNoAttach) {
  RelayOptions options = RelayFixture::Defaults();
  // Sets how long the blocking read below has to wait for the relay to give up on the stream.
  options.attachTimeout = std::chrono::milliseconds(500);
  RelayFixture relay(options);
  TunnelHarness tunnel(EndpointOf(relay), DeviceIdentity::Create(), ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  asio::io_context io;
  asio::ip::tcp::socket remote(io);
  // This connects although the local service is down, since it is the relay that listens on the
  // public port. The missing service shows only when the device fails to attach a stream.
  remote.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(tunnel.Online().port)});
  char byte;
  std::error_code ec;
  remote.read_some(asio::buffer(&byte, 1), ec);  // closed by the relay once the attach time has passed
  EXPECT_TRUE(ec);
  // The two counters together show what the device did: the stream ran out of time, and no attach
  // with a bad token was sent in its place.
  EXPECT_EQ(relay.Refusals("stream not attached in time"), 1u);
  EXPECT_EQ(relay.Refusals("stream attach with an unknown token"), 0u);
  EXPECT_TRUE(core::IsOnline(tunnel.Client().State()));  // the control session is untouched
}

TEST(TunnelClientTest, AlreadyCancelledTokenReturnsAtOnceWithoutAStateChange) {
  core::TunnelClient client({"127.0.0.1", ClosedPort(), std::string(44, 'A')}, DeviceIdentity::Create(), "v", 1);
  int changes = 0;
  auto subscription = client.StateChanged.Subscribe([&](const core::TunnelState&) { ++changes; });
  std::stop_source stop;
  stop.request_stop();
  asio::io_context io;
  quorvel::testing::RunSync(io, client.RunAsync(stop.get_token()));
  // Offline is also the state before a run, so the state alone would not reveal a short trip
  // through Connecting. The count of changes does.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(client.State(), core::TunnelState(TunnelOffline{}));
}

// A stop can come at any step of a connection (the TCP connect, the TLS handshake, the hello and its answer):
// whichever step is under way, the run ends at once, not when some time limit of that step runs out.
TEST(TunnelClientTest, AStopAtAnyStepOfTheConnectionEndsTheRunAtOnce) {
  RelayFixture relay;
  const DeviceIdentity identity = DeviceIdentity::Create();
  // Bounds the whole sweep: on a slow machine fewer delays are tried instead of the test running
  // on.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 200 && Clock::now() < deadline; ++i) {
    TunnelHarness tunnel(EndpointOf(relay), identity, ClosedPort());
    tunnel.Start();
    // The delay goes from 0 to 9900 microseconds in steps of 100, twice over the 200 rounds, so
    // that the stop lands at different steps of the connection.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 100)));
    tunnel.RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return tunnel.Finished(); }, std::chrono::milliseconds(3000)))
        << "stopped after " << 100 * (i % 100) << " us, still " << core::ToString(tunnel.Client().State());
  }
}

TEST(TunnelClientTest, IsTransientSortsErrors) {
  // The parameter is `auto` so that make_exception_ptr stores the concrete type. Taking
  // std::exception by value would slice the error, and the sorting goes by type.
  auto transient = [](auto error) { return core::TunnelClient::IsTransient(std::make_exception_ptr(error)); };
  EXPECT_TRUE(transient(std::system_error(std::make_error_code(std::errc::connection_refused))));
  EXPECT_TRUE(transient(protocol::TlsAuthenticationError("key mismatch")));
  EXPECT_TRUE(transient(protocol::ProtocolException("bad frame")));
  EXPECT_TRUE(transient(protocol::EndOfStreamError()));
  EXPECT_TRUE(transient(protocol::TimeoutError()));
  EXPECT_TRUE(transient(protocol::OperationCancelled()));
  // Trying again cannot mend a malformed pin or a logic error, so these end the run, unlike the
  // network and protocol errors above.
  EXPECT_FALSE(transient(protocol::FormatError("pin is not base64")));
  EXPECT_FALSE(transient(std::logic_error("bug")));
}

// --- Several relays ----------------------------------------------------------------------------------------

core::RelayList Relays(std::vector<RelayEndpoint> endpoints) { return core::RelayList(std::move(endpoints)); }

// Counts sessions over the whole record, including those already lost. Waiting for a count of 2 or
// 3 thus cannot be satisfied by a session that was there before.
std::size_t OnlineStates(const std::vector<RecordedState>& states) {
  return static_cast<std::size_t>(
      std::ranges::count_if(states, [](const RecordedState& s) { return core::IsOnline(s.state); }));
}

// The first relay of the list cannot take the device, each in its own way: the device goes on to the second,
// comes online there, and its remote clients' streams attach at the second too.
TEST(TunnelFailoverTest, ADeviceTheFirstRelayCannotTakeComesOnlineAtTheSecond) {
  RelayFixture second;
  EchoService echo;
  RelayFixture stopped;
  stopped.Stop();
  RelayOptions fullOptions = RelayFixture::Defaults();
  fullOptions.maxDevices = 1;
  RelayFixture full(fullOptions);
  // A stranger takes the only place, so the relay is full for each device after it. The Welcome is
  // asserted because the last case depends on that place being taken.
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(full), DeviceIdentity::Create())));
  auto otherKey = quorvel::testing::GenerateKey();
  auto other = quorvel::testing::SelfSigned(otherKey.get(), "other");
  struct Case {
    const char* name;
    RelayEndpoint first;
    std::optional<RejectReason> refusal;  // what the first relay answers, when it answers
    core::ConnectFailure failure;         // what the second attempt says of the first
  };
  // The full relay serves two cases. With the wrong pin the handshake fails before the device can
  // introduce itself, so the outcome is KeyMismatch and the lack of room never comes up.
  const Case cases[] = {
      {"nothing listens", {"127.0.0.1", ClosedPort(), second.Pin()}, std::nullopt, core::ConnectFailure::Unreachable},
      {"a relay that was stopped", EndpointOf(stopped), std::nullopt, core::ConnectFailure::Unreachable},
      {"a relay with another key", EndpointOf(full).WithPin(protocol::ComputePin(other.get())), std::nullopt,
       core::ConnectFailure::KeyMismatch},
      {"a full relay", EndpointOf(full), RejectReason::RelayFull, core::ConnectFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceIdentity identity = DeviceIdentity::Create();
    // The second relay is shared by the cases and its counter keeps growing, so each case looks at
    // the difference: two round trips, two streams.
    const auto streamsBefore = second.Metrics().streamsOpened.load();
    TunnelHarness tunnel(Relays({c.first, EndpointOf(second)}), identity, echo.Port());
    tunnel.Start();
    ASSERT_TRUE(tunnel.WaitOnline());
    const TunnelOnline online = tunnel.Online();
    EXPECT_EQ(second.ReservedPort(identity.Id()), online.port);
    EXPECT_EQ(online.address, "127.0.0.1:" + std::to_string(online.port));
    const std::string text = std::string("through the second relay: ") + c.name;
    EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(online.port), text), text);
    EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(online.port), "and again"), "and again");
    EXPECT_EQ(second.Metrics().streamsOpened.load(), streamsBefore + 2);
    tunnel.Stop();

    // For the full relay this gives Connecting 0, Refused, Connecting 1 with failure None, Online,
    // Offline. A refusal is an answer, so it leaves no connect failure behind. The other cases
    // have no Refused entry, and Connecting 1 names the failure instead.
    std::vector<core::TunnelState> expected{TunnelConnecting{0}};
    if (c.refusal) expected.push_back(TunnelRefused{*c.refusal});
    expected.push_back(TunnelConnecting{1, c.failure});
    expected.push_back(online);
    expected.push_back(TunnelOffline{});
    std::vector<core::TunnelState> states;
    for (const auto& s : tunnel.States()) states.push_back(s.state);
    EXPECT_EQ(states, expected);
  }
}

// Online at the first relay, which goes away: the next attempt goes to the second, at once, and the public
// address is the second's. When the second goes away in turn, the device comes back to the first.
TEST(TunnelFailoverTest, ALostRelayGivesWayToTheNextAndTheLastToTheFirst) {
  RelayFixture first;
  RelayFixture second;
  EchoService echo;
  const DeviceIdentity identity = DeviceIdentity::Create();
  TunnelHarness tunnel(Relays({EndpointOf(first), EndpointOf(second)}), identity, echo.Port());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitOnline());
  const TunnelOnline atFirst = tunnel.Online();
  EXPECT_EQ(first.ReservedPort(identity.Id()), atFirst.port);
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(atFirst.port), "at the first"), "at the first");

  first.Stop();
  // Waits for a second online session by count, as the first one is already in the record and says
  // nothing about the new relay.
  ASSERT_TRUE(WaitUntil([&] { return OnlineStates(tunnel.States()) >= 2; })) << core::ToString(tunnel.Client().State());
  const TunnelOnline atSecond = tunnel.Online();
  ASSERT_TRUE(second.ReservedPort(identity.Id()).has_value());
  EXPECT_EQ(atSecond.port, *second.ReservedPort(identity.Id()));
  EXPECT_EQ(atSecond.address, "127.0.0.1:" + std::to_string(*second.ReservedPort(identity.Id())));
  EXPECT_EQ(second.OnlineDevices(), 1u);
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(atSecond.port), big), big);
  EXPECT_GE(second.Metrics().streamsOpened.load(), 1u);

  // The first relay must be back before the second stops. The other way round, the next attempt
  // could find nobody listening, and the attempts checked at the end would no longer be 0, 0, 0.
  first.Start();
  second.Stop();
  ASSERT_TRUE(WaitUntil([&] { return OnlineStates(tunnel.States()) >= 3; })) << core::ToString(tunnel.Client().State());
  const TunnelOnline back = tunnel.Online();
  EXPECT_EQ(back, atFirst);  // the first relay kept the device's port
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(back.port), "back at the first"), "back at the first");
  tunnel.Stop();
  // Each loss was followed by one attempt only, at the relay that was up: none went to the one that had gone.
  EXPECT_EQ(ConnectingAttempts(tunnel.States()), (std::vector<int>{0, 0, 0}));
}

// A final refusal from the first relay ends the run: the second relay never hears from the device.
TEST(TunnelFailoverTest, AFinalRefusalFromTheFirstRelayEndsTheRunWithoutTryingTheSecond) {
  RelayFixture first;
  const DeviceIdentity owner = DeviceIdentity::Create();
  {
    TunnelHarness holder(EndpointOf(first), owner, ClosedPort());
    holder.Start();
    ASSERT_TRUE(holder.WaitOnline());
  }
  asio::io_context io;
  // Nothing accepts here during the run, but the system would still complete a connection and
  // queue it, so a visit by the device could be found afterwards.
  asio::ip::tcp::acceptor second(io, {asio::ip::make_address("127.0.0.1"), 0});  // counts who comes
  const DeviceIdentity impostor(owner.Id(), protocol::SecureRandomBytes(32));
  TunnelHarness tunnel(Relays({EndpointOf(first), {"127.0.0.1", second.local_endpoint().port(), first.Pin()}}),
                       impostor, ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(WaitUntil([&] { return tunnel.Finished(); }));
  EXPECT_EQ(tunnel.Error(), nullptr);
  std::vector<core::TunnelState> states;
  for (const auto& s : tunnel.States()) states.push_back(s.state);
  // The whole record is compared: a Connecting 1 after the refusal would mean that the device had
  // moved on to the second relay.
  EXPECT_EQ(states, (std::vector<core::TunnelState>{TunnelConnecting{0}, TunnelRefused{RejectReason::IdentityConflict},
                                                    TunnelOffline{}}));
  // Without this, accept would block for good in the expected case, where nobody came.
  // Non-blocking, it reports would_block when the queue is empty.
  second.non_blocking(true);
  asio::ip::tcp::socket visitor(io);
  std::error_code ec;
  second.accept(visitor, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(TunnelStateTest, EqualityAndTextForms) {
  EXPECT_EQ(core::TunnelState(TunnelConnecting{2}), core::TunnelState(TunnelConnecting{2}));
  EXPECT_NE(core::TunnelState(TunnelConnecting{2}), core::TunnelState(TunnelConnecting{3}));
  EXPECT_NE(core::TunnelState(TunnelOffline{}), core::TunnelState(TunnelConnecting{0}));
  // At() is given only host and port; the address in the text is made from the two.
  EXPECT_EQ(core::ToString(TunnelOnline::At("relay.example", 20001)),
            "TunnelOnline { Host = relay.example, Port = 20001, Address = relay.example:20001 }");
  EXPECT_EQ(core::ToString(TunnelRefused{RejectReason::Banned}), "TunnelRefused { Reason = Banned }");
}

}  // namespace
}  // namespace quorvel::relay::testing
