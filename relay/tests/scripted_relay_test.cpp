// The tunnel against small relays scripted by the test, for the cases a real relay never produces.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ssl.hpp>

#include "quorvel/protocol/certificate_pin.h"
#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/certificates.h"
#include "quorvel/testing/loopback.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using core::RelayEndpoint;
using core::TunnelConnecting;
using core::TunnelRefused;
using protocol::ProtocolMessage;

// A TLS server on 127.0.0.1 that runs `script` for each connection after the handshake.
class ScriptedRelay {
 public:
  using Script = std::function<asio::awaitable<void>(protocol::MessageChannel&)>;

  ScriptedRelay(std::shared_ptr<asio::ssl::context> tls, Script script)
      : tls_(std::move(tls)), script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedRelay() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> connections{0};

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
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

std::shared_ptr<asio::ssl::context> ServerContext(EVP_PKEY* key, const std::vector<X509*>& chain) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::string pem = quorvel::testing::ToPem(chain[0]);
  for (std::size_t i = 1; i < chain.size(); ++i) pem += quorvel::testing::ToPem(chain[i]);
  context->use_certificate_chain(asio::buffer(pem));
  std::string keyPem = quorvel::testing::ToPem(key);
  context->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  return context;
}

asio::awaitable<void> ReadHelloThenSilence(protocol::MessageChannel& channel) {
  co_await channel.ReceiveAsync();
  co_await channel.ReceiveAsync();  // waits until the device gives up and closes
}

asio::awaitable<void> AnswerHelloWithPing(protocol::MessageChannel& channel) {
  co_await channel.ReceiveAsync();
  const ProtocolMessage ping = protocol::Ping{7};
  co_await channel.SendAsync(ping);
  co_await channel.ReceiveAsync();
}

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
  EXPECT_GE(relay.connections.load(), 2);
}

TEST(ScriptedRelayTest, AReplyOtherThanWelcomeIsARefusalWithReasonZeroAndNotFinal) {
  Identity id;
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), AnswerHelloWithPing);
  TunnelHarness tunnel({"127.0.0.1", relay.Port(), id.Pin()}, protocol::DeviceIdentity::Create(), ClosedPort());
  tunnel.Start();
  ASSERT_TRUE(tunnel.WaitForAttempt(1));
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
  auto leaf = quorvel::testing::IssueCertificate(leafKey.get(), "127.0.0.1", caKey.get(), "Trusted Authority", 9);
  ScriptedRelay relay(ServerContext(leafKey.get(), {leaf.get(), ca.get()}), ReadHelloThenSilence);
  Identity pinned;  // the device expects another key
  RelayEndpoint endpoint{"127.0.0.1", relay.Port(), pinned.Pin()};
  EXPECT_THROW(Run(endpoint.ConnectAsync({})), protocol::TlsAuthenticationError);
  // The same chain is accepted when the pin names its leaf key, however the chain itself is judged.
  RelayEndpoint leafPinned{"127.0.0.1", relay.Port(), protocol::ComputePin(leaf.get())};
  EXPECT_NE(Run(leafPinned.ConnectAsync({})), nullptr);
}

TEST_F(ConnectTest, PinThatIsNotBase64FailsTheHandshakeWithTheDecodingError) {
  Identity id;
  ScriptedRelay relay(ServerContext(id.key.get(), {id.certificate.get()}), ReadHelloThenSilence);
  RelayEndpoint endpoint{"127.0.0.1", relay.Port(), std::string(43, '*')};
  EXPECT_THROW(Run(endpoint.ConnectAsync({})), protocol::FormatError);
}

TEST_F(ConnectTest, RelayThatNeverAnswersTheHandshakeTimesOut) {
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepts in the backlog, says nothing
  RelayEndpoint endpoint{"127.0.0.1", mute.local_endpoint().port(), std::string(43, 'A') + "="};
  auto start = Clock::now();
  EXPECT_THROW(Run(endpoint.ConnectAsync({}, std::chrono::milliseconds(300))), protocol::TimeoutError);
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
  for (const std::string& bad : std::vector<std::string>{"relay.example:9990", "relay.example#" + pin,
                                                         ":9990#" + pin, "relay.example:0#" + pin,
                                                         "relay.example:99999#" + pin, "relay.example:99x#" + pin,
                                                         "relay.example:9990#not-base64", "relay.example:9990#QUJD"}) {
    EXPECT_THROW(RelayEndpoint::Parse(bad), std::invalid_argument) << bad;
  }
  RelayEndpoint a{"h", 1, pin};
  EXPECT_EQ(a, a.WithPort(1));
  EXPECT_NE(a, a.WithPort(2));
}

}  // namespace
}  // namespace quorvel::relay::testing
