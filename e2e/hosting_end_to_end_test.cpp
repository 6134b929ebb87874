// The main job on one machine, with the real programs: a quorvel-relay, quorvel-host hosting a profile from the
// demo server's runtime bundle, and remote clients that join the lobby through the relay's public port. Every
// connection goes to 127.0.0.1.
#include <sys/resource.h>

#include <regex>

#include "hello_catcher.h"
#include "host_fixture.h"

namespace quorvel::e2e {
namespace {

using HostingEndToEndTest = HostFixture;

// The host introduces itself to the relay with the version of its build, the one every program of ours reports.
TEST_F(HostingEndToEndTest, TheHostTellsTheRelayTheVersionOfItsBuild) {
  HelloCatcher relay;
  StartHost(AddProfile("Versioned"), relay.Relay());
  const auto hello = relay.FirstHello(kStepTimeout);
  ASSERT_TRUE(hello) << Transcript();
  EXPECT_EQ(hello->clientVersion, QUORVEL_VERSION);
}

TEST_F(HostingEndToEndTest, RemoteClientJoinsThroughTheRelayAndACrashIsRestarted) {
  // The crash below is a signal; its core dump is of no use here (children inherit the limit).
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const std::string relay = StartRelay();
  const std::string id = AddProfile("E2E lobby");
  StartHost(id, relay);

  const auto online = WaitForSnapshot(RunningOnline);
  ASSERT_TRUE(online) << Transcript();
  EXPECT_EQ((*online)["profileId"], id);
  EXPECT_EQ((*online)["server"]["title"], "E2E lobby");
  const int publicPort = (*online)["tunnel"]["port"];
  EXPECT_EQ((*online)["publicAddress"], "127.0.0.1:" + std::to_string(publicPort));

  {
    LobbyClient ada(publicPort, "ada");
    ASSERT_TRUE(WaitForSnapshot(NamesHold("ada"))) << Transcript();

    // A crash: the server is restarted (after the restart delay) and serves through the same public port.
    const auto server = DemoServerChildOf(host_->Pid());
    ASSERT_TRUE(server) << "no demo server below quorvel-host " << host_->Pid();
    ASSERT_EQ(::kill(*server, SIGSEGV), 0);
    const auto crashed = WaitForSnapshot([](const Json& s) { return s["server"]["kind"] == "ServerExited"; });
    ASSERT_TRUE(crashed) << Transcript();
    // 128 + SIGSEGV from a plain build; a sanitizer build reports the fault and exits with its own code.
    EXPECT_NE((*crashed)["server"]["exitCode"], 0);
    ASSERT_TRUE(WaitForSnapshot(RunningOnline)) << Transcript();
    const auto restarted = DemoServerChildOf(host_->Pid());
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *server);
  }
  LobbyClient grace(publicPort, "grace");
  ASSERT_TRUE(WaitForSnapshot(NamesHold("grace"))) << Transcript();

  // SIGTERM: a graceful stop, exit status 0, and no server left behind.
  host_->Signal(SIGTERM);
  const auto status = host_->WaitForExit(kStepTimeout);
  ASSERT_TRUE(status) << "quorvel-host did not end after SIGTERM\n" << Transcript();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << Transcript();
  EXPECT_EQ(ProcessesRunningFrom(dir_.Path()), std::vector<pid_t>{});
}

// Without --json a person reads one line per change: where to join once the tunnel is online, and who is there.
TEST_F(HostingEndToEndTest, PlainOutputSaysWhereToJoinAndWhoIsThere) {
  const std::string relay = StartRelay();
  const std::vector<std::string> arguments{
      "--data-dir",        data_.string(),   "host", AddProfile("Plain lobby"), "--relay", relay, "--bundle",
      QUORVEL_DEMO_BUNDLE, "--stop-timeout", "10"};
  host_ = std::make_unique<ChildProcess>(BinDirectory() / "quorvel-host", arguments, dir_ / "host.err");
  // The status lines so far: neither console lines nor the host's notes.
  std::vector<std::string> status;
  // Reads lines until a status line matches `pattern` whole; its groups, or none at the deadline.
  const auto waitForStatus = [&](const std::string& pattern) -> std::optional<std::vector<std::string>> {
    const std::regex wanted(pattern);
    const auto deadline = Clock::now() + kStepTimeout;
    while (auto line = host_->ReadLine(deadline)) {
      transcript_ += *line + "\n";
      if (line->starts_with("console: ") || line->starts_with("host: ")) continue;
      status.push_back(*line);
      if (std::smatch match; std::regex_match(*line, match, wanted)) {
        return std::vector<std::string>(match.begin(), match.end());
      }
    }
    return std::nullopt;
  };

  const auto online =
      waitForStatus(R"(server running \(Plain lobby\) \| 0/(\d+) players online \| join at 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(online) << Transcript();
  const std::string capacity = (*online)[1], port = (*online)[2];
  {
    LobbyClient ada(std::stoi(port), "ada");
    EXPECT_TRUE(waitForStatus(R"(server running \(Plain lobby\) \| 1/)" + capacity +
                              R"( players online: ada \| join at 127\.0\.0\.1:)" + port))
        << Transcript();
  }
  EXPECT_TRUE(waitForStatus(R"(server running \(Plain lobby\) \| 0/)" + capacity + " players online .*"))
      << Transcript();

  host_->Signal(SIGTERM);
  EXPECT_TRUE(waitForStatus(R"(server stopped \| offline)")) << Transcript();
  EXPECT_EQ(HostExit(), 0) << Transcript();
  // A line only when what it says changes, and no JSON record among them.
  for (std::size_t i = 0; i < status.size(); ++i) {
    EXPECT_FALSE(status[i].starts_with("{")) << Transcript();
    if (i > 0) {
      EXPECT_NE(status[i], status[i - 1]) << Transcript();
    }
  }
}

}  // namespace
}  // namespace quorvel::e2e
