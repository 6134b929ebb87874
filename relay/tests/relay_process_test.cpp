// The quorvel-relay executable as an operator runs it: under a low open-file limit, with a log that nobody reads
// or that has gone, killed at any moment of its first start, and started twice on one state directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "raw_device.h"
#include "relay_process.h"
#include "temporary_directory.h"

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
        return !pin.empty() && std::holds_alternative<protocol::Welcome>(
                                   Introduce({"127.0.0.1", port, pin}, DeviceIdentity::Create()));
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

}  // namespace
}  // namespace quorvel::relay::testing
