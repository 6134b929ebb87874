// The quorvel-relay executable as an operator runs it: under a low open-file limit, with a log that nobody reads
// or that has gone, killed at any moment of its first start, and started twice on one state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "raw_device.h"
#include "relay_process.h"
#include "temporary_directory.h"
#include "tunnel_harness.h"

namespace quorvel::relay::testing {
namespace {

using protocol::DeviceIdentity;

core::RelayEndpoint EndpointOf(const RelayProcess& relay) { return {"127.0.0.1", relay.Port(), relay.Pin()}; }

// Connections that are not TLS at all: each one is a refusal the relay would log.
void SendJunk(std::uint16_t port, int connections) {
  asio::io_context io;
  for (int i = 0; i < connections; ++i) {
    asio::ip::tcp::socket socket = ConnectRemote(io, port);
    std::error_code ignored;
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")), ignored);
  }
}

TEST(RelayProcessTest, ALogNobodyReadsNeverHoldsTheRelayUp) {
  core::testing::TemporaryDirectory dir;
  Pipe log;  // never read while the relay runs
  RelayProcess relay(dir.Path(), {}, log.fds[1]);
  ASSERT_TRUE(relay.ReadStartup());
  // Far more refusals than a pipe holds, were each of them a line.
  SendJunk(relay.Port(), 1500);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(relay), DeviceIdentity::Create())));
}

TEST(RelayProcessTest, ALogWhoseReaderHasGoneDoesNotEndTheRelay) {
  core::testing::TemporaryDirectory dir;
  Pipe log;
  RelayProcess relay(dir.Path(), {}, log.fds[1]);
  log.CloseReadEnd();
  ASSERT_TRUE(relay.ReadStartup());
  SendJunk(relay.Port(), 20);
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(relay), DeviceIdentity::Create())));
  EXPECT_TRUE(relay.Running());
}

TEST(RelayProcessTest, RefusalsOfOneKindAreSummarisedInTheLog) {
  core::testing::TemporaryDirectory dir;
  Pipe log;
  {
    RelayProcess relay(dir.Path(), {"--refusal-summary-interval-ms", "200"}, log.fds[1]);
    ASSERT_TRUE(relay.ReadStartup());
    SendJunk(relay.Port(), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    relay.Kill(SIGTERM);
  }
  std::string text = log.ReadAll();
  std::size_t lines = 0, at = 0;
  while ((at = text.find("TLS handshake failed", at)) != std::string::npos) ++lines, ++at;
  EXPECT_GE(lines, 1u) << text;
  EXPECT_LE(lines, 6u) << text;
  EXPECT_NE(text.find(" more: TLS handshake failed"), std::string::npos) << text;
}

TEST(RelayProcessTest, RaisesItsOpenFileLimitToTheHardLimit) {
  core::testing::TemporaryDirectory dir;
  RelayProcess relay(dir.Path(), {}, -1, "ulimit -Sn 256;");
  ASSERT_TRUE(relay.ReadStartup());
  std::ifstream limits("/proc/" + std::to_string(relay.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
}

// A first start killed at any moment leaves a state directory the next start accepts.
TEST(RelayProcessTest, AFirstStartKilledAtAnyMomentLeavesAUsableStateDirectory) {
  for (int delayMs : {0, 1, 2, 3, 5, 8, 12, 18, 27, 40}) {
    core::testing::TemporaryDirectory dir;
    {
      RelayProcess relay(dir.Path(), {});
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      relay.Kill(SIGKILL);
    }
    RelayProcess relay(dir.Path(), {});
    ASSERT_TRUE(relay.ReadStartup()) << "killed after " << delayMs << " ms";
    std::string pin;
    std::ifstream(dir / "relay.pin") >> pin;
    EXPECT_EQ(pin, relay.Pin());
  }
}

// The program and arguments that start a relay bound by file modes as any service user is: root writes to a
// read-only directory unless it gives up the power to override modes.
std::vector<std::string> ObeyingFileModes() {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"};
}

ino_t InodeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::vector<std::string> TemporariesIn(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename().string());
  }
  return found;
}

// A pin that is not the pin of the relay's certificate.
constexpr const char* kOtherPin = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n";

// Starts a relay on `stateDir` for the first time and ends it with `signal`; the pin it printed (empty when it did
// not start).
std::string PinOfAFirstStart(const std::filesystem::path& stateDir, int signal) {
  RelayProcess first(stateDir, {});
  if (!first.ReadStartup()) return "";
  const std::string pin = first.Pin();
  first.Kill(signal);
  return pin;
}

// A relay killed, then started again on a state directory that takes no writes: read-only, or full (no file may
// grow: sh's file size limit, with SIGXFSZ ignored since a full disk sends none). With its key, certificate, pin
// and registry complete it starts; with a pin to put right it stops with the file named and leaves no temporary
// file of its own behind. One left by an earlier start stays where nothing can be removed.
TEST(RelayProcessTest, ARelayRestartsOnAStateDirectoryThatTakesNoWritesWhenItNeedsNone) {
  struct Case {
    const char* name;
    std::string shellPrefix;
    std::filesystem::perms mode;  // of the state directory at the restart
    std::string pinText;          // written over relay.pin before the restart; empty: as the relay wrote it
    std::string failure;          // how the message of a start that fails begins; empty: it starts
  };
  const std::filesystem::perms writable = std::filesystem::perms::owner_all, readOnly = std::filesystem::perms(0555);
  const std::string full = "trap '' XFSZ; ulimit -f 0;";
  const std::vector<Case> cases = {
      {.name = "read-only, complete", .shellPrefix = "", .mode = readOnly, .pinText = "", .failure = ""},
      // The temporary file left before can be written, but not renamed.
      {.name = "read-only, pin to put right",
       .shellPrefix = "",
       .mode = readOnly,
       .pinText = kOtherPin,
       .failure = "cannot rename "},
      {.name = "full, pin to put right",
       .shellPrefix = full,
       .mode = writable,
       .pinText = kOtherPin,
       .failure = "cannot write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TemporaryDirectory dir;
    const std::string pin = PinOfAFirstStart(dir.Path(), SIGKILL);
    ASSERT_FALSE(pin.empty());
    if (!c.pinText.empty()) core::testing::WriteText(dir / "relay.pin", c.pinText);
    core::testing::WriteText(dir / "relay.pin.tmp", "");  // as a start killed while it wrote the pin leaves it
    std::filesystem::permissions(dir.Path(), c.mode);
    Pipe errors;
    RelayProcess again(dir.Path(), {}, errors.fds[1], c.shellPrefix, ObeyingFileModes());
    const bool started = again.ReadStartup();
    again.Kill(SIGTERM);
    std::filesystem::permissions(dir.Path(), writable);
    const std::string log = errors.ReadAll();
    ASSERT_EQ(started, c.failure.empty()) << log;
    if (started) {
      EXPECT_EQ(again.Pin(), pin);
      EXPECT_EQ(core::testing::ReadText(dir / "relay.pin"), pin + "\n");
    } else {
      EXPECT_EQ(again.WaitExit(std::chrono::seconds(0)), 1);
      EXPECT_NE(log.find(c.failure + (dir / "relay.pin.tmp").string()), std::string::npos) << log;
      EXPECT_EQ(core::testing::ReadText(dir / "relay.pin"), c.pinText);
    }
    EXPECT_EQ(TemporariesIn(dir.Path()),
              c.mode == writable ? std::vector<std::string>{} : std::vector<std::string>{"relay.pin.tmp"});
  }
}

// What is complete and agrees stays as it is, a pin of another certificate is put right, and the temporary files
// of a start killed while it wrote go.
TEST(RelayProcessTest, ARestartRewritesOnlyAPinThatIsWrongAndRemovesWhatAKillLeft) {
  struct Case {
    const char* name;
    std::string pinText;  // empty: the pin as the relay wrote it
  };
  const std::vector<Case> cases = {
      {.name = "pin that agrees", .pinText = ""},
      {.name = "pin of another certificate", .pinText = kOtherPin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TemporaryDirectory dir;
    const std::string pin = PinOfAFirstStart(dir.Path(), SIGKILL);
    ASSERT_FALSE(pin.empty());
    if (!c.pinText.empty()) core::testing::WriteText(dir / "relay.pin", c.pinText);
    for (const char* file : {"relay.key.tmp", "relay.crt.tmp", "relay.pin.tmp"}) {
      core::testing::WriteText(dir / file, "half-written");
    }
    const ino_t pinFile = InodeOf(dir / "relay.pin"), keyFile = InodeOf(dir / "relay.key");
    const ino_t certificateFile = InodeOf(dir / "relay.crt");
    RelayProcess again(dir.Path(), {});
    ASSERT_TRUE(again.ReadStartup());
    EXPECT_EQ(again.Pin(), pin);
    EXPECT_EQ(core::testing::ReadText(dir / "relay.pin"), pin + "\n");
    EXPECT_EQ(InodeOf(dir / "relay.pin") == pinFile, c.pinText.empty());
    EXPECT_EQ(InodeOf(dir / "relay.key"), keyFile);
    EXPECT_EQ(InodeOf(dir / "relay.crt"), certificateFile);
    EXPECT_EQ(TemporariesIn(dir.Path()), std::vector<std::string>{});
  }
}

TEST(RelayProcessTest, ASecondRelayOnTheSameStateDirectoryIsRefused) {
  core::testing::TemporaryDirectory dir;
  RelayProcess first(dir.Path(), {});
  ASSERT_TRUE(first.ReadStartup());
  Pipe errors;
  RelayProcess second(dir.Path(), {}, errors.fds[1]);
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(errors.ReadAll().find("in use by process " + std::to_string(first.Pid())), std::string::npos);
  EXPECT_TRUE(first.Running());
}

// Started without some of its standard descriptors (`<&-`, `>&-`, `2>&-`), the relay's pin, address and log
// lines never land in its own files: the lock keeps its process id for a second relay to name, and it serves.
TEST(RelayProcessTest, ClosedStandardDescriptorsAreNeverTakenByTheRelaysFiles) {
  for (const char* closing : {"exec >&-;", "exec 2>&-;", "exec <&- >&- 2>&-;"}) {
    SCOPED_TRACE(closing);
    core::testing::TemporaryDirectory dir;
    const auto port = static_cast<std::uint16_t>(core::testing::FreeLoopbackPort());
    RelayProcess relay(dir.Path(), {"--listen", "127.0.0.1:" + std::to_string(port)}, -1, closing);
    // Welcomes a device, so its start-up lines are behind it.
    const bool serving = core::testing::WaitUntil([&] {
      std::string pin;
      std::ifstream(dir / "relay.pin") >> pin;
      try {
        return !pin.empty() &&
               std::holds_alternative<protocol::Welcome>(Introduce({"127.0.0.1", port, pin}, DeviceIdentity::Create()));
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    });
    ASSERT_TRUE(serving);
    const std::string pid = std::to_string(relay.Pid());
    EXPECT_EQ(core::testing::ReadText(dir / "relay.lock"), pid + "\n");
    Pipe errors;
    RelayProcess second(dir.Path(), {}, errors.fds[1]);
    EXPECT_EQ(second.WaitExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(errors.ReadAll().find("in use by process " + pid + "\n"), std::string::npos);
    EXPECT_TRUE(relay.Running());
  }
}

TEST(RelayProcessTest, TheThreadCountIsCheckedAndSaidAtTheStart) {
  for (const char* bad : {"0", "-1", "many", "257"}) {
    core::testing::TemporaryDirectory dir;
    Pipe errors;
    RelayProcess relay(dir.Path(), {"--threads", bad}, errors.fds[1]);
    const auto code = relay.WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << bad;
    EXPECT_NE(*code, 0) << bad;
    EXPECT_NE(errors.ReadAll().find("--threads"), std::string::npos) << bad;
  }
  core::testing::TemporaryDirectory dir;
  Pipe errors;
  RelayProcess relay(dir.Path(), {"--threads", "3"}, errors.fds[1]);
  ASSERT_TRUE(relay.ReadStartup());
  relay.Kill(SIGTERM);
  EXPECT_NE(errors.ReadAll().find("serving on 3 threads"), std::string::npos);
}

// Every option that takes an address takes an IPv4 address, an IPv6 address in brackets (as the relay prints it)
// and a host name; a value that is none of these is refused as any bad option is, with the option and the value
// named.
TEST(RelayProcessTest, EveryAddressOptionTakesEachFormAndNamesItselfInARefusal) {
  struct Case {
    std::string option;
    std::string value;
    std::string said;  // what the relay then says, on its standard output or in its log; empty: refused
  };
  const std::vector<Case> cases = {
      {.option = "--listen", .value = "127.0.0.1:0", .said = "listening: 127.0.0.1:"},
      {.option = "--listen", .value = "[::1]:0", .said = "listening: [::1]:"},
      {.option = "--listen", .value = "localhost:0", .said = "listening: "},
      {.option = "--metrics", .value = "127.0.0.1:0", .said = "metrics at http://127.0.0.1:"},
      {.option = "--metrics", .value = "[::1]:0", .said = "metrics at http://[::1]:"},
      {.option = "--metrics", .value = "localhost:0", .said = "metrics at http://"},
      {.option = "--public-bind", .value = "127.0.0.1", .said = "listening: "},
      {.option = "--public-bind", .value = "[::1]", .said = "listening: "},
      {.option = "--public-bind", .value = "::1", .said = "listening: "},
      {.option = "--public-bind", .value = "localhost", .said = "listening: "},
      {.option = "--listen", .value = "[::1]", .said = ""},
      {.option = "--listen", .value = "[::1", .said = ""},
      {.option = "--listen", .value = "[::1]:", .said = ""},
      {.option = "--listen", .value = "[::1]:port", .said = ""},
      {.option = "--listen", .value = "[::1]:65536", .said = ""},
      {.option = "--listen", .value = "[127.0.0.1]:9990", .said = ""},
      {.option = "--listen", .value = "::1", .said = ""},
      {.option = "--listen", .value = "127.0.0.1", .said = ""},
      {.option = "--listen", .value = ":9990", .said = ""},
      {.option = "--listen", .value = "127.0.0.1:-1", .said = ""},
      {.option = "--listen", .value = "127.1:9990", .said = ""},
      {.option = "--listen", .value = "no such host:9990", .said = ""},
      {.option = "--metrics", .value = "[::1]", .said = ""},
      {.option = "--metrics", .value = "[::1]:x", .said = ""},
      {.option = "--metrics", .value = "[localhost]:9991", .said = ""},
      {.option = "--metrics", .value = "::1", .said = ""},
      {.option = "--public-bind", .value = "[::1", .said = ""},
      {.option = "--public-bind", .value = "[::1]:20000", .said = ""},
      {.option = "--public-bind", .value = "127.0.0.1:20000", .said = ""},
      {.option = "--public-bind", .value = "[127.0.0.1]", .said = ""},
      {.option = "--public-bind", .value = "", .said = ""},
  };
  core::testing::TemporaryDirectory dir;
  std::optional<int> badOption;
  {
    RelayProcess relay(dir.Path(), {"--threads", "0"});
    badOption = relay.WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(badOption.has_value());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " '" + c.value + "'");
    Pipe errors;
    RelayProcess relay(dir.Path(), {c.option, c.value}, errors.fds[1]);
    const bool started = relay.ReadStartup();
    relay.Kill(SIGTERM);
    const std::string log = errors.ReadAll();
    if (c.said.empty()) {
      EXPECT_FALSE(started);
      EXPECT_EQ(relay.WaitExit(std::chrono::seconds(0)), badOption) << log;
      EXPECT_NE(log.find(c.option + ": '" + c.value + "'"), std::string::npos) << log;
    } else {
      ASSERT_TRUE(started) << log;
      EXPECT_NE(("listening: " + relay.Listening() + "\n" + log).find(c.said), std::string::npos) << log;
    }
  }
}

// A relay told to listen on [::1]:PORT: a device reaches it on ::1, and a remote client reaches the device there.
TEST(RelayProcessTest, ARelayListeningOnTheIpv6LoopbackIsReachableThere) {
  core::testing::TemporaryDirectory dir;
  RelayProcess relay(dir.Path(), {"--listen", "[::1]:0", "--public-bind", "[::1]", "--public-host", "::1"});
  ASSERT_TRUE(relay.ReadStartup());
  EXPECT_EQ(relay.Listening(), "[::1]:" + std::to_string(relay.Port()));
  EchoService echo;
  TunnelHarness device(core::RelayEndpoint{"::1", relay.Port(), relay.Pin()}, DeviceIdentity::Create(), echo.Port());
  device.Start();
  ASSERT_TRUE(device.WaitOnline());
  EXPECT_EQ(device.Online().host, "::1");
  EXPECT_EQ(RoundTrip(static_cast<std::uint16_t>(device.Online().port), "over ::1", "::1"), "over ::1");
}

}  // namespace
}  // namespace quorvel::relay::testing
