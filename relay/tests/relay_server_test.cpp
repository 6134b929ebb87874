// The relay against devices that behave and devices that do not.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <fstream>

#include "quorvel/core/tunnel/relay_endpoint.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/testing/loopback.h"
#include "raw_device.h"

namespace quorvel::relay::testing {
namespace {

using protocol::DeviceIdentity;
using protocol::Hello;
using protocol::ProtocolMessage;

// The qualified call reaches the helper in the enclosing namespace rather than this overload. The
// endpoint carries the fixture's own pin, so tests only choose the identity and the protocol
// version.
ProtocolMessage Introduce(RelayFixture& relay, const DeviceIdentity& identity, std::uint8_t version = 1) {
  return relay::testing::Introduce(core::RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()}, identity, version);
}

// Throws std::bad_variant_access when the reply is not a Welcome, so a refused device fails the
// test instead of yielding a made-up port.
std::uint16_t WelcomedPort(const ProtocolMessage& reply) { return std::get<protocol::Welcome>(reply).port; }

// A raw TCP connection to the relay's device port.
asio::ip::tcp::socket RawConnection(asio::io_context& io, RelayFixture& relay) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), relay.Port()});
  return socket;
}

// Reads and discards until a read reports an error, end of stream and reset alike. It returns only
// once that happens, so the wait itself is the check.
bool ClosedByPeer(asio::ip::tcp::socket& socket) {
  char buffer[256];
  std::error_code ec;
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
  return true;
}

TEST(RelayServerTest, StateDirectoryHoldsCertificateKeyPinAndRegistry) {
  RelayFixture relay;
  auto dir = relay.Options().stateDir;
  for (const char* file : {"relay.crt", "relay.key", "relay.pin", "relay.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / file)) << file;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir / "relay.key").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the private key may
  // be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream pin(dir / "relay.pin");
  std::string line;
  // getline drops the newline, so the comparison and the length below are of the bare pin.
  std::getline(pin, line);
  EXPECT_EQ(line, relay.Pin());
  EXPECT_EQ(line.size(), 44u);
}

TEST(RelayServerTest, RegistersDevicesAndRefusesVersionAndIdentityConflicts) {
  RelayFixture relay;
  DeviceIdentity device = DeviceIdentity::Create();
  auto first = Introduce(relay, device);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(first)) << protocol::ToString(first);
  EXPECT_EQ(std::get<protocol::Welcome>(first).host, "127.0.0.1");

  // The device is already registered and its identity is unchanged, so the version is the only
  // thing left to refuse.
  EXPECT_EQ(Introduce(relay, device, 2), ProtocolMessage(protocol::Reject{protocol::RejectReason::UnsupportedVersion}));
  // Same id as the registered device but fresh random bytes beside it. The conflict depends on the
  // first introduction having registered that id.
  DeviceIdentity impostor(device.Id(), protocol::SecureRandomBytes(32));
  EXPECT_EQ(Introduce(relay, impostor), ProtocolMessage(protocol::Reject{protocol::RejectReason::IdentityConflict}));
  EXPECT_EQ(relay.Refusals("identity conflict"), 1u);
}

TEST(RelayServerTest, DeviceKeepsItsPortAcrossReconnectsAndRestarts) {
  RelayFixture relay;
  DeviceIdentity a = DeviceIdentity::Create(), b = DeviceIdentity::Create();
  std::uint16_t portA = WelcomedPort(Introduce(relay, a));
  std::uint16_t portB = WelcomedPort(Introduce(relay, b));
  EXPECT_NE(portA, portB);
  EXPECT_EQ(WelcomedPort(Introduce(relay, a)), portA);
  relay.Stop();
  relay.Start();
  // The devices come back in the opposite order, b before a. Ports handed out by order of arrival
  // would now be swapped, so matching ports must come from state kept across the restart.
  EXPECT_EQ(WelcomedPort(Introduce(relay, b)), portB);
  EXPECT_EQ(WelcomedPort(Introduce(relay, a)), portA);
}

TEST(RelayServerTest, RegistryFullIsARefusalButKnownDevicesStillGetIn) {
  RelayOptions options = RelayFixture::Defaults();
  options.maxDevices = 1;
  RelayFixture relay(options);
  DeviceIdentity known = DeviceIdentity::Create();
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(relay, known)));
  // The known device holds the single place that maxDevices allows, so a second identity is one
  // too many. Introducing the known one again needs no new place and is still welcomed.
  EXPECT_EQ(Introduce(relay, DeviceIdentity::Create()),
            ProtocolMessage(protocol::Reject{protocol::RejectReason::RelayFull}));
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(relay, known)));
}

TEST(RelayServerTest, PlainTcpWithoutTlsIsRefusedAndClosed) {
  RelayFixture relay;
  asio::io_context io;
  auto socket = RawConnection(io, relay);
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_TRUE(ClosedByPeer(socket));
  // The count is polled, as the client seeing the connection close does not tell whether the relay
  // has counted the refusal yet.
  EXPECT_TRUE(WaitUntil([&] { return relay.Refusals("TLS handshake failed") == 1; }));
}

TEST(RelayServerTest, SilenceAfterConnectingOrAfterTheHandshakeHitsTheTimeLimit) {
  RelayOptions options = RelayFixture::Defaults();
  options.handshakeTimeout = std::chrono::milliseconds(300);
  RelayFixture relay(options);
  asio::io_context io;
  auto silentTcp = RawConnection(io, relay);
  // Nothing is ever sent here, so the close can only come from the relay's side, after the
  // shortened limit of 300 ms.
  EXPECT_TRUE(ClosedByPeer(silentTcp));
  // TLS done, then nothing.
  auto identity = quorvel::testing::MakeTlsServerIdentity();
  // A fresh client context does not verify the peer's certificate, so the handshake completes
  // without the pin being checked.
  asio::ssl::context client(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> tls(RawConnection(io, relay), client);
  tls.handshake(asio::ssl::stream_base::client);
  char byte;
  std::error_code ec;
  // Blocks until the relay ends the connection, since the client sends no first frame and the
  // relay has nothing to answer.
  tls.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  // Both silences count under one reason: one for the connection without a handshake, one for the
  // handshake without a frame.
  EXPECT_TRUE(WaitUntil([&] { return relay.Refusals("handshake or first frame too slow") == 2; }));
}

// Raw frames over TLS, as a misbehaving device would send them.
void SendRawFrameAndExpectClose(RelayFixture& relay, const protocol::Bytes& frame) {
  asio::io_context io;
  asio::ssl::context client(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> tls(RawConnection(io, relay), client);
  tls.handshake(asio::ssl::stream_base::client);
  // The bytes go out exactly as given, so a test can announce lengths or send frames that no
  // proper device would.
  asio::write(tls, asio::buffer(frame));
  char buffer[64];
  std::error_code ec;
  while (!ec) tls.read_some(asio::buffer(buffer), ec);
}

// Every connection is a full handshake: the relay keeps no sessions and seals no tickets, in either version.
TEST(RelayServerTest, NoSessionIsCachedAndNoTicketIssued) {
  RelayFixture relay;
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    asio::io_context io;
    asio::ssl::context client(asio::ssl::context::tls_client);
    // This only caps the version, so the handshake could still settle on a lower one. The
    // SSL_version check below shows that each round really tests the version it names.
    SSL_CTX_set_max_proto_version(client.native_handle(), version);
    asio::ssl::stream<asio::ip::tcp::socket> tls(RawConnection(io, relay), client);
    tls.handshake(asio::ssl::stream_base::client);
    EXPECT_EQ(SSL_version(tls.native_handle()), version);
    // A bad frame, so the relay closes; reading to that end takes in anything it sent after the handshake.
    asio::write(tls, asio::buffer(protocol::Bytes{0x01, 0x04, 0x01}));
    char buffer[64];
    std::error_code ec;
    while (!ec) tls.read_some(asio::buffer(buffer), ec);
    // In TLS 1.2 a ticket arrives during the handshake, in TLS 1.3 only after it. The client's
    // session therefore shows a TLS 1.3 ticket only once the reads above have processed it.
    EXPECT_FALSE(SSL_SESSION_has_ticket(SSL_get_session(tls.native_handle()))) << version;
  }
  // Looks at the server's side after both rounds: its context must hold no cached session from
  // either.
  EXPECT_EQ(SSL_CTX_sess_number(relay.TlsContext()), 0);
}

TEST(RelayServerTest, OversizeFramesAndUnknownTokensAreRefused) {
  RelayFixture relay;
  SendRawFrameAndExpectClose(relay, {0x01, 0x04, 0x01});  // a hello announcing 1025 bytes
  EXPECT_TRUE(WaitUntil([&] { return relay.Refusals("malformed first frame") == 1; }));
  // The header is a type byte and a two-byte length, high byte first: 0x00 0x10 announces the 16
  // bytes of the token appended below. The frame is well formed, and only its random token, which
  // the relay never issued, is wrong.
  protocol::Bytes attach{0x05, 0x00, 0x10};
  auto token = protocol::StreamToken::NewRandom();
  attach.insert(attach.end(), token.Value().begin(), token.Value().end());
  SendRawFrameAndExpectClose(relay, attach);
  EXPECT_TRUE(WaitUntil([&] { return relay.Refusals("stream attach with an unknown token") == 1; }));
  // The length 0x0008 matches the eight bytes that follow, so this is refused for its kind and not
  // as malformed.
  SendRawFrameAndExpectClose(relay, {0x06, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 1});  // a ping first
  EXPECT_TRUE(WaitUntil([&] { return relay.Refusals("unexpected first frame") == 1; }));
}

// Its start lines: the pin, the address bound, and the line a device's relay setting takes, with the port
// really bound (the listen port 0 leaves the choice to the system) and an IPv6 host in brackets.
TEST(RelayServerTest, TheExecutablePrintsTheLineDevicesConnectWith) {
  struct Case {
    std::string publicHost;
    std::string shownHost;
  };
  for (const Case& c : {Case{"relay.example.test", "relay.example.test"}, Case{"2001:db8::5", "[2001:db8::5]"}}) {
    SCOPED_TRACE(c.publicHost);
    auto dir = MakeTempDir("quorvel-relay-lines");
    // timeout ends the relay after two seconds, which pclose below relies on, as it waits for the
    // command to finish.
    std::string command = "timeout 2 " + std::string(QUORVEL_RELAY_EXE) + " --listen 127.0.0.1:0 --public-host '" +
                          c.publicHost + "' --state-dir " + dir.string() + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    char line[512] = {};
    while (lines.size() < 3 && fgets(line, sizeof line, out) != nullptr) lines.emplace_back(line);
    pclose(out);
    // The pin has to be read before the directory is removed. Removing it ahead of the assertions
    // means a failed one leaves nothing behind.
    std::string pin;
    std::ifstream(dir / "relay.pin") >> pin;
    std::filesystem::remove_all(dir);
    ASSERT_EQ(lines.size(), 3u);
    for (auto& text : lines) {
      // fgets keeps the newline, so a missing one means the line was cut short. It is stripped
      // here for the exact comparisons below.
      ASSERT_EQ(text.back(), '\n');
      text.pop_back();
    }
    EXPECT_EQ(lines[0], "pin: " + pin);
    const std::string listening = "listening: 127.0.0.1:", connect = "devices connect with: ";
    // rfind from position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is the port.
    ASSERT_EQ(lines[1].rfind(listening, 0), 0u) << lines[1];
    const std::string port = lines[1].substr(listening.size());
    EXPECT_NE(port, "0");
    // For the second case this reads "devices connect with: [2001:db8::5]:" followed by the port,
    // "#" and the pin. Without the brackets the port could not be told from the address.
    EXPECT_EQ(lines[2], connect + c.shownHost + ":" + port + "#" + pin);
    // What a device is given reads back as this relay.
    EXPECT_EQ(core::RelayEndpoint::Parse(lines[2].substr(connect.size())),
              (core::RelayEndpoint{c.publicHost, std::stoi(port), pin}));
  }
}

TEST(RelayServerTest, TheExecutablePrintsItsPinAndHelp) {
  auto dir = MakeTempDir("quorvel-relay-exe");
  std::string command = "timeout 2 " + std::string(QUORVEL_RELAY_EXE) + " --listen 127.0.0.1:0 --state-dir " +
                        dir.string() + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  pclose(out);
  std::string pin;
  std::ifstream(dir / "relay.pin") >> pin;
  // Only the first line is read, newline included, so the pin must come before anything else on
  // standard output.
  EXPECT_EQ(std::string(line), "pin: " + pin + "\n");
  EXPECT_EQ(std::system((std::string(QUORVEL_RELAY_EXE) + " --help >/dev/null").c_str()), 0);
  EXPECT_NE(std::system((std::string(QUORVEL_RELAY_EXE) + " --listen nonsense 2>/dev/null").c_str()), 0);
  std::filesystem::remove_all(dir);
}

// A state directory that cannot be made or written: the relay exits with a message that names it, and starts
// nothing.
TEST(RelayServerTest, AStateDirectoryThatCannotBeUsedIsNamed) {
  auto dir = MakeTempDir("quorvel-relay-state");
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // relay starts.
  std::ofstream(dir / "a-file") << "not a directory";
  struct Case {
    std::filesystem::path stateDir;
    const char* reason;
  };
  // The first path lies beneath a regular file and cannot be created; the second exists but is
  // itself a file. Both must give the same reason.
  const Case cases[] = {{dir / "a-file" / "state", "Not a directory"}, {dir / "a-file", "Not a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateDir);
    // Standard error is merged into the pipe here, because the message is searched for in the
    // output whichever stream it was written to.
    const std::string command = "timeout 5 " + std::string(QUORVEL_RELAY_EXE) + " --listen 127.0.0.1:0 --state-dir '" +
                                c.stateDir.string() + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string output;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, out) != nullptr) output += chunk;
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    // timeout reports 124 when it has to stop a command, so 1 shows that the relay gave up by
    // itself and did not keep running.
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("cannot use the state directory " + c.stateDir.string()), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("listening:"), std::string::npos) << output;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::relay::testing
