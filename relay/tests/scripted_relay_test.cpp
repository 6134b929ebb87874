// The tunnel against small relays scripted by the test, for the cases a real relay never produces.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ssl.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/certificates.h"
#include "quorvel/testing/loopback.h"
#include "relay_parse_text.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using quorvel::core::testing::ParseText;

using core::RelayEndpoint;
using core::TunnelConnecting;
using core::TunnelRefused;
using protocol::ProtocolMessage;

// A TLS server on 127.0.0.1 that runs `script` for each connection after the handshake.
class ScriptedRelay {
 public:
  using Script = std::function<asio::awaitable<void>(protocol::MessageChannel&)>;

  // Port 0 lets the system pick a free port. The acceptor is listening once the constructor is
  // done, so Port() can be used at once and early clients wait in the backlog. Accept() is spawned
  // before the thread starts because io_.run() returns as soon as it finds no work.
  ScriptedRelay(std::shared_ptr<asio::ssl::context> tls, Script script)
      : tls_(std::move(tls)), script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before any member goes. Scripts still suspended at that point are
  // destroyed with io_, and since members die in reverse order, tls_ and script_, which those
  // coroutines refer to, must stay declared before io_.
  ~ScriptedRelay() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Counted when the TCP connection is accepted, before the TLS handshake, so a client that
  // rejects the certificate is counted too. It is atomic because the relay's thread writes it
  // while the test reads it.
  std::atomic<int> connections{0};

 private:
  // Each connection runs in its own detached coroutine, so one that sits silent does not hold up
  // the next. Detaching also drops whatever Serve throws: a failed handshake, or a device closing
  // in the middle of a script, ends that connection and leaves this loop running.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  // The socket passes into the TLS stream and the stream into the channel, which lives in this
  // coroutine's frame. The reference given to the script is therefore good until the script
  // returns, and the channel is destroyed right after that. A script that wants the connection
  // kept open must keep waiting.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    auto tls = std::make_unique<protocol::TlsByteStream>(std::move(socket), *tls_, protocol::TlsRole::kServer);
    co_await tls->HandshakeAsync({});
    protocol::MessageChannel channel(std::move(tls));
    co_await script_(channel);
  }

  std::shared_ptr<asio::ssl::context> tls_;
  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The server's own certificate must come first in `chain`, followed by its issuers, because
// use_certificate_chain takes the first PEM block as the server's and the rest as the certificates
// sent along with it. An empty chain is not allowed, since chain[0] is read unconditionally. `key`
// has to belong to chain[0]: OpenSSL refuses a private key that does not match the certificate
// already loaded.
std::shared_ptr<asio::ssl::context> ServerContext(EVP_PKEY* key, const std::vector<X509*>& chain) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::string pem = quorvel::testing::ToPem(chain[0]);
  for (std::size_t i = 1; i < chain.size(); ++i) pem += quorvel::testing::ToPem(chain[i]);
  context->use_certificate_chain(asio::buffer(pem));
  std::string keyPem = quorvel::testing::ToPem(key);
  context->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  return context;
}

// It never sends, so a device that has said hello gets neither an answer nor a close.
asio::awaitable<void> ReadHelloThenSilence(protocol::MessageChannel& channel) {
  co_await channel.ReceiveAsync();
  co_await channel.ReceiveAsync();  // waits until the device gives up and closes
}

// Ping is a well-formed message, so what the device has to turn down is the kind of message, not a
// broken frame.
asio::awaitable<void> AnswerHelloWithPing(protocol::MessageChannel& channel) {
  co_await channel.ReceiveAsync();
  const ProtocolMessage ping = protocol::Ping{7};
  co_await channel.SendAsync(ping);
  // Returning here would destroy the channel right behind the ping. Waiting for another message
  // leaves it to the device to end the connection.
  co_await channel.ReceiveAsync();
}

// The certificate's initialiser uses `key`, so `key` must stay declared first. Each object
// generates its own key, which means the pins of two objects differ.
struct Identity {
  quorvel::testing::KeyPtr key = quorvel::testing::GenerateKey();
  quorvel::testing::CertificatePtr certificate = quorvel::testing::SelfSigned(key.get(), "somewhere.else");
  std::string Pin() const { return protocol::ComputePin(certificate.get()); }
};

TEST(ScriptedRelayTest, SilentRelayHitsTheIdleLimitAndTheDeviceRetries) {
  Identity id;
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), ReadHelloThenSilence);
  core::TunnelTimings timings = TunnelHarness::Fast();
  timings.idleTimeout = std::chrono::milliseconds(200);
  TunnelHarness tunnel({"127.0.0.1", relay.Port(), id.Pin()}, protocol::DeviceIdentity::Create(), ClosedPort(),
                       timings);
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitForAttempt(2));
  // Attempts are numbered from 0, so by the time attempt 2 is announced, attempts 0 and 1 have
  // both reached the relay and run into the idle limit. Attempt 2 itself may not have connected
  // yet, hence at least 2 and not 3.
  EXPECT_GE(relay.connections.load(), 2);
}

TEST(ScriptedRelayTest, AReplyOtherThanWelcomeIsARefusalWithReasonZeroAndNotFinal) {
  Identity id;
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), AnswerHelloWithPing);
  TunnelHarness tunnel({"127.0.0.1", relay.Port(), id.Pin()}, protocol::DeviceIdentity::Create(), ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitForAttempt(1));
  // Stopping first keeps the list from growing while it is read. More retries may already be in
  // it, so only its start is checked: connecting with attempt 0, the refusal, then connecting with
  // attempt 1.
  tunnel.Stop();
  auto states = tunnel.States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[1].state, core::TunnelState(TunnelRefused{protocol::RejectReason::Unexpected}));
  EXPECT_EQ(states[2].state, core::TunnelState(TunnelConnecting{1}));
}

// Connecting alone, without the tunnel around it.
class ConnectTest : public ::testing::Test {
 protected:
  // Streams that come back belong to this context, which outlives them.
  template <typename T>
  T Run(asio::awaitable<T> work) {
    return quorvel::testing::RunSync(io, std::move(work));
  }
  asio::io_context io;
};

TEST_F(ConnectTest, KeyMatchingThePinIsAcceptedWhateverTheNameOrChain) {
  Identity id;  // self-signed, named for another host
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), ReadHelloThenSilence);
  RelayEndpoint endpoint{"127.0.0.1", relay.Port(), id.Pin()};
  auto stream = Run(endpoint.ConnectAsync({}));
  EXPECT_NE(stream, nullptr);
}

TEST_F(ConnectTest, ChainSignedByAnAuthorityButWithAnotherKeyIsRejected) {
  auto caKey = quorvel::testing::GenerateKey();
  auto ca = quorvel::testing::SelfSigned(caKey.get(), "Trusted Authority");
  auto leafKey = quorvel::testing::GenerateKey();
  // The leaf carries the very address the device dials and is signed by the authority sent with
  // it, so its key is the one thing that can be held against it.
  auto leaf = quorvel::testing::IssueCertificate(leafKey.get(), "127.0.0.1", caKey.get(), "Trusted Authority", 9);
  ScriptedRelay relay(ServerContext(leafKey.get(), {leaf.get(), ca.get()}), ReadHelloThenSilence);
  Identity pinned;  // the device expects another key
  RelayEndpoint endpoint{"127.0.0.1", relay.Port(), pinned.Pin()};
  EXPECT_THROW(Run(endpoint.ConnectAsync({})), protocol::TlsAuthenticationError);
  // The same chain is accepted when the pin names its leaf key, however the chain itself is judged.
  RelayEndpoint leafPinned{"127.0.0.1", relay.Port(), protocol::ComputePin(leaf.get())};
  EXPECT_NE(Run(leafPinned.ConnectAsync({})), nullptr);
}

// `*` is outside the Base64 alphabet, so the pin cannot be decoded at all. The exception type
// matters to the tunnel: a TlsAuthenticationError counts as transient and is retried, while a
// FormatError ends the run.
TEST_F(ConnectTest, PinThatIsNotBase64FailsTheHandshakeWithTheDecodingError) {
  Identity id;
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), ReadHelloThenSilence);
  RelayEndpoint endpoint{"127.0.0.1", relay.Port(), std::string(43, '*')};
  EXPECT_THROW(Run(endpoint.ConnectAsync({})), protocol::FormatError);
}

TEST_F(ConnectTest, RelayThatNeverAnswersTheHandshakeTimesOut) {
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepts in the backlog, says nothing
  // 43 characters and one `=` are Base64 for 32 bytes (44 / 4 * 3 - 1), the size of a pin, so the
  // time limit is left as the only thing that can fail.
  RelayEndpoint endpoint{"127.0.0.1", mute.local_endpoint().port(), std::string(43, 'A') + "="};
  auto start = Clock::now();
  EXPECT_THROW(Run(endpoint.ConnectAsync({}, std::chrono::milliseconds(300))), protocol::TimeoutError);
  // Only the lower bound is checked: it shows that the whole limit was waited out, and a slow
  // machine cannot break it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ConnectTest, RefusedConnectionIsASocketError) {
  RelayEndpoint endpoint{"127.0.0.1", ClosedPort(), std::string(43, 'A') + "="};
  EXPECT_THROW(Run(endpoint.ConnectAsync({})), std::system_error);
}

TEST(RelayEndpointTest, ParsesHostPortAndPinOrSaysWhatIsWrong) {
  const std::string pin = std::string(43, 'A') + "=";
  EXPECT_EQ(RelayEndpoint::Parse("relay.example:9990#" + pin), (RelayEndpoint{"relay.example", 9990, pin}));
  EXPECT_EQ(RelayEndpoint::Parse("[::1]:9990#" + pin), (RelayEndpoint{"::1", 9990, pin}));
  for (const std::string& bad :
       std::vector<std::string>{"relay.example:9990", "relay.example#" + pin, ":9990#" + pin, "relay.example:0#" + pin,
                                "relay.example:99999#" + pin, "relay.example:99x#" + pin,
                                "relay.example:9990#not-base64", "relay.example:9990#QUJD"}) {
    EXPECT_THROW(RelayEndpoint::Parse(bad), std::invalid_argument) << bad;
  }
  RelayEndpoint a{"h", 1, pin};
  EXPECT_EQ(a, a.WithPort(1));
  EXPECT_NE(a, a.WithPort(2));
}

// What ParseList says about `text`; empty when it takes it.
std::string ListProblem(const std::string& text) {
  // Only std::invalid_argument is turned into text; any other exception escapes and fails the
  // calling test.
  try {
    RelayEndpoint::ParseList(text);
    return {};
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(RelayEndpointTest, ParsesAListOfRelaysInItsOrder) {
  // Both pins end in `A=` because 43 characters carry 258 bits and 32 bytes need 256. The last two
  // bits must be zero in canonical Base64, which holds for `A` but not for `B`.
  const std::string pinA = std::string(42, 'A') + "A=", pinB = std::string(42, 'B') + "A=";
  const RelayEndpoint a{"a.example", 9990, pinA}, b{"b.example", 9991, pinB}, v6{"::1", 443, pinB};
  struct Case {
    std::string text;
    std::vector<RelayEndpoint> expected;
  };
  // Blanks and tabs around an entry are dropped, the order is kept, and a relay named twice stays
  // in the list twice.
  const Case cases[] = {
      {"a.example:9990#" + pinA, {a}},
      {"  a.example:9990#" + pinA + "\t", {a}},
      {"a.example:9990#" + pinA + ",b.example:9991#" + pinB, {a, b}},
      {"b.example:9991#" + pinB + ",a.example:9990#" + pinA, {b, a}},
      {" a.example:9990#" + pinA + " ,  [::1]:443#" + pinB + " , b.example:9991#" + pinB, {a, v6, b}},
      {"a.example:9990#" + pinA + ",a.example:9990#" + pinA, {a, a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const core::RelayList list = RelayEndpoint::ParseList(c.text);
    EXPECT_EQ(list.Endpoints(), c.expected);
    ASSERT_EQ(list.Size(), c.expected.size());
    for (std::size_t i = 0; i < list.Size(); ++i) EXPECT_EQ(list[i], c.expected[i]);
  }
  // One relay reads as Parse reads it, and a list of one is that relay.
  EXPECT_EQ(RelayEndpoint::ParseList("a.example:9990#" + pinA), RelayEndpoint::Parse("a.example:9990#" + pinA));
  EXPECT_EQ(RelayEndpoint::ParseList("a.example:9990#" + pinA), a);
  EXPECT_NE(RelayEndpoint::ParseList("a.example:9990#" + pinA + ",b.example:9991#" + pinB), a);
}

TEST(RelayEndpointTest, AMalformedEntryRefusesTheWholeListAndSaysWhichOne) {
  const std::string pin = std::string(43, 'A') + "=";
  const std::string good = "a.example:9990#" + pin, other = "b.example:9991#" + pin;
  struct Case {
    std::string text;
    std::string expected;  // the whole message
  };
  // The total counts what stands between commas, good or bad, so `good,x,y` has 3 entries though
  // reading fails at the second. Blanks are trimmed before the entry reaches Parse, which is why
  // the expected text for the padded `b.example:99x` has none.
  const Case cases[] = {
      // A text without a comma is refused as Parse refuses it, as before there were lists.
      {"garbage", ParseText("garbage")},
      {"a.example:0#" + pin, ParseText("a.example:0#" + pin)},
      {"", ParseText("")},
      // Otherwise the entry's place comes first, counted from 1, then Parse's text about the entry alone.
      {good + ",b.example:0#" + pin + "," + other, "entry 2 of 3: " + ParseText("b.example:0#" + pin)},
      {good + "," + other + ",c.example:9992", "entry 3 of 3: " + ParseText("c.example:9992")},
      {"a.example#" + pin + "," + other, "entry 1 of 2: " + ParseText("a.example#" + pin)},
      {good + ",  b.example:99x#" + pin + " ", "entry 2 of 2: " + ParseText("b.example:99x#" + pin)},
      {good + ",b.example:9991#QUJD", "entry 2 of 2: " + ParseText("b.example:9991#QUJD")},
      // The first malformed entry is the one named.
      {good + ",x,y", "entry 2 of 3: " + ParseText("x")},
      // An empty entry is malformed wherever it is.
      {good + ",," + other, "entry 2 of 3: relay address: the entry is empty; expected host:port#pin"},
      {good + ",", "entry 2 of 2: relay address: the entry is empty; expected host:port#pin"},
      {"," + good, "entry 1 of 2: relay address: the entry is empty; expected host:port#pin"},
      {good + ",   ," + other, "entry 2 of 3: relay address: the entry is empty; expected host:port#pin"},
      {",", "entry 1 of 2: relay address: the entry is empty; expected host:port#pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ListProblem(c.text), c.expected);
  }
}

// Sets or unsets a variable for as long as it lives, and puts back what was there.
class VariableForTest {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. `before_`
  // stays without a value when the variable was not set, which the destructor must tell apart from
  // one set to an empty text. A null `value` unsets the variable.
  VariableForTest(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~VariableForTest() { before_ ? ::setenv(name_, before_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> before_;
};

// Each place a relay comes from takes a list, and a malformed entry is named after where the list came from.
TEST(RelayEndpointTest, EveryPlaceARelayComesFromTakesAList) {
  const std::string pin = std::string(43, 'A') + "=";
  const std::string list = "a.example:9990#" + pin + ", b.example:9991#" + pin;
  const core::RelayList expected(std::vector<RelayEndpoint>{{"a.example", 9990, pin}, {"b.example", 9991, pin}});
  const std::string malformed = "a.example:9990#" + pin + ",b.example:9991";
  const std::string problem = "entry 2 of 2: " + ParseText("b.example:9991");
  auto refusal = [](const std::function<void()>& choose) {
    try {
      choose();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("(taken)");
  };
  {
    // Unset explicitly, so that a value in the environment of whoever runs the tests cannot decide
    // the result. Each block restores the variable before the next one sets it.
    VariableForTest variable("QUORVEL_RELAY", nullptr);
    EXPECT_EQ(RelayEndpoint::Choose(list, ""), expected);
    EXPECT_EQ(RelayEndpoint::Choose(std::nullopt, list), expected);
    EXPECT_EQ(RelayEndpoint::Override(list), expected);
    EXPECT_EQ(refusal([&] { RelayEndpoint::Choose(malformed, ""); }), "--relay: " + problem);
    EXPECT_EQ(refusal([&] { RelayEndpoint::Choose(std::nullopt, malformed); }), "setting relay: " + problem);
  }
  {
    VariableForTest variable("QUORVEL_RELAY", list.c_str());
    // The setting is garbage and yet nothing is thrown: once the variable is set, it wins and the
    // setting has no say.
    EXPECT_EQ(RelayEndpoint::Choose(std::nullopt, "garbage"), expected);
    EXPECT_EQ(RelayEndpoint::Override(std::nullopt), expected);
  }
  {
    VariableForTest variable("QUORVEL_RELAY", malformed.c_str());
    // The other way round, a malformed variable is an error even though the setting holds a good
    // list. It is not passed over in favour of the next source.
    EXPECT_EQ(refusal([&] { RelayEndpoint::Choose(std::nullopt, list); }), "QUORVEL_RELAY: " + problem);
  }
}

TEST(RelayEndpointTest, AListIsNeverEmptyAndGoesRoundInItsOrder) {
  const std::string pin = std::string(43, 'A') + "=";
  const RelayEndpoint a{"a", 1, pin}, b{"b", 2, pin}, c{"c", 3, pin};
  EXPECT_THROW(core::RelayList(std::vector<RelayEndpoint>{}), std::invalid_argument);
  const core::RelayList three(std::vector<RelayEndpoint>{a, b, c});
  // After(i) is the index of the relay to try next, wrapping at the end: with three relays 0, 1, 2
  // lead to 1, 2, 0, and a single relay leads back to itself.
  EXPECT_EQ(three.After(0), 1u);
  EXPECT_EQ(three.After(1), 2u);
  EXPECT_EQ(three.After(2), 0u);
  const core::RelayList one(a);
  EXPECT_EQ(one.After(0), 0u);
  EXPECT_THROW(three[3], std::out_of_range);
  EXPECT_EQ(one, a);
  EXPECT_FALSE(three == a);
}

}  // namespace
}  // namespace quorvel::relay::testing
