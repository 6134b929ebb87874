// quorvel-host as a careless or unlucky user runs it: its output closed, killed outright, started twice on one
// data directory, hosting a server that crashes, cannot start or ignores the stop, interrupted while it unpacks,
// and fed a standard input without line ends.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "host_fixture.h"
#include "script_runtime.h"
#include "zip_builder.h"

namespace quorvel::e2e {
namespace {

using core::testing::ProcessIsGone;
using core::testing::ScriptRuntime;
using core::testing::WaitUntil;
using core::testing::WriteText;

// The resident memory of `pid` in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HostRobustnessTest : public HostFixture {
 protected:
  // A host online with the demo server; the server's process id.
  pid_t HostOnline(std::vector<std::string> extra = {}, const fs::path& input = "/dev/null") {
    StartHost(AddProfile("Robust"), StartRelay(), std::move(extra), input);
    if (!WaitForSnapshot(RunningOnline)) return -1;
    return DemoServerChildOf(host_->Pid()).value_or(-1);
  }
};

// `quorvel-host host ID | head -1`: nobody reads any more, so the host stops, with its server.
TEST_F(HostRobustnessTest, AClosedOutputStopsTheHostAndItsServer) {
  const pid_t server = HostOnline();
  ASSERT_GT(server, 0) << Transcript();
  host_->CloseOutput();
  EXPECT_EQ(HostExit(), 0) << Transcript();
  EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(server); }));
}

// A host killed outright cannot stop its server; the system does, so no orphan keeps the data file.
TEST_F(HostRobustnessTest, AKilledHostTakesItsServerWithIt) {
  const pid_t server = HostOnline();
  ASSERT_GT(server, 0) << Transcript();
  host_->Signal(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(server); })) << "the server outlived its host";
}

TEST_F(HostRobustnessTest, ASecondHostOnOneDataDirectoryIsRefused) {
  const pid_t server = HostOnline();
  ASSERT_GT(server, 0) << Transcript();
  ChildProcess second(BinDirectory() / "quorvel-host",
                      {"--data-dir", data_.string(), "host", AddProfile("Second"), "--bundle", QUORVEL_DEMO_BUNDLE},
                      dir_ / "second.err");
  const auto status = second.WaitForExit(kStepTimeout);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(ReadText(dir_ / "second.err").find("already hosted by process " + std::to_string(host_->Pid())),
            std::string::npos)
      << ReadText(dir_ / "second.err");
  EXPECT_FALSE(ProcessIsGone(server));
}

// A server that cannot run: the host says why in a last line, closes the tunnel and exits with 1.
TEST_F(HostRobustnessTest, AServerThatEndsForGoodEndsTheHost) {
  struct Case {
    const char* name;
    std::string script;
    fs::perms mode;
    const char* why;
  };
  const Case cases[] = {
      {"crashes with automatic restarts off", "#!/bin/sh\nexit 3\n", fs::perms::owner_all,
       "exit code 3, and automatic restarts are off"},
      {"cannot be started", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
       "could not be started"},
  };
  const std::string relay = StartRelay();
  ChildProcess setting(BinDirectory() / "quorvel-host",
                       {"--data-dir", data_.string(), "settings", "set", "autoRestart", "false"}, dir_ / "set.err");
  ASSERT_TRUE(setting.WaitForExit(kStepTimeout));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path runtime = ScriptRuntime(dir_ / c.name, c.script, c.mode);
    StartHost(AddProfile(c.name), relay, {"--runtime-dir", runtime.string()});
    // Given up and with the tunnel closed (in one snapshot, or the tunnel closing in the next).
    auto givenUp = WaitForSnapshot([](const Json& s) { return s.value("serverGivenUp", false); });
    ASSERT_TRUE(givenUp) << Transcript();
    EXPECT_EQ((*givenUp)["server"]["kind"], "ServerExited");
    if ((*givenUp)["tunnel"]["kind"] != "TunnelOffline") {
      givenUp = WaitForSnapshot([](const Json& s) { return s["tunnel"]["kind"] == "TunnelOffline"; });
      ASSERT_TRUE(givenUp) << Transcript();
      EXPECT_TRUE(givenUp->value("serverGivenUp", false)) << Transcript();
    }
    EXPECT_EQ(HostExit(), 1) << Transcript();
    EXPECT_NE(Transcript().find(c.why), std::string::npos) << Transcript();
  }
}

// A server that ignores the shutdown command: the host says what it waits for, and a second signal ends the
// server at once instead of after the stop time-out.
TEST_F(HostRobustnessTest, ASecondSignalEndsAServerThatIgnoresTheStop) {
  const fs::path runtime = ScriptRuntime(dir_ / "stubborn",
                                         "#!/bin/sh\ntrap '' TERM INT HUP\n"
                                         "echo '@@quorvel:{\"kind\":\"ready\",\"text\":\"stubborn\",\"numberB\":1}'\n"
                                         "while true; do sleep 1; done\n");
  StartHost(AddProfile("Stubborn"), StartRelay(), {"--runtime-dir", runtime.string(), "--stop-timeout", "300"});
  ASSERT_TRUE(WaitForSnapshot([](const Json& s) { return s["server"]["kind"] == "ServerRunning"; })) << Transcript();
  host_->Signal(SIGTERM);
  ASSERT_TRUE(WaitForSnapshot([](const Json& s) { return s["server"]["kind"] == "ServerStopping"; })) << Transcript();
  const auto second = Clock::now();
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
  EXPECT_LT(Clock::now() - second, 60s);
  EXPECT_NE(Transcript().find("Ctrl-C again ends it at once"), std::string::npos) << Transcript();
  EXPECT_EQ(ProcessesRunningFrom(runtime), std::vector<pid_t>{});
}

// A signal while the runtime is unpacked stops the unpacking, leaves nothing half-made and starts nothing.
TEST_F(HostRobustnessTest, ASignalDuringUnpackingStartsNothing) {
  std::vector<core::testing::ZipEntry> entries{
      {"runtime-manifest.json", R"({"runtimeDirectory": ".", "appFile": "a", "executable": "a", "extraPath": "."})"}};
  for (int i = 0; i < 30'000; ++i) entries.push_back({"files/" + std::to_string(i) + ".txt", std::string(64, 'x')});
  const fs::path bundle = dir_ / "big.zip";
  core::testing::WriteZip(bundle, entries);
  StartHost(AddProfile("Big"), StartRelay(), {"--bundle", bundle.string()});
  ASSERT_TRUE(WaitUntil([&] { return ReadText(dir_ / "host.err").find("unpacking the runtime: ") != std::string::npos; },
                        kStepTimeout));
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
  EXPECT_NE(ReadText(dir_ / "host.err").find("stopped (signal SIGTERM)"), std::string::npos) << Transcript();
  EXPECT_FALSE(fs::exists(data_ / "runtime")) << Transcript();
  EXPECT_EQ(Transcript().find("ServerStarting"), std::string::npos) << Transcript();
}

// Standard input without line ends: a cut line and bounded memory, not a host that grows without end.
TEST_F(HostRobustnessTest, InputWithoutLineEndsKeepsMemoryBounded) {
  const pid_t server = HostOnline({}, "/dev/zero");
  ASSERT_GT(server, 0) << Transcript();
  const long before = ResidentKiB(host_->Pid());
  std::this_thread::sleep_for(2s);
  const long after = ResidentKiB(host_->Pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB, then " << after << " KiB";
  ReadFor(1s);
  EXPECT_NE(Transcript().find("a line longer than 4096 bytes was not sent"), std::string::npos) << Transcript();
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
}

}  // namespace
}  // namespace quorvel::e2e
