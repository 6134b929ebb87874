// The main job on one machine, with the real programs: a quorvel-relay, quorvel-host hosting a profile from the
// demo server's runtime bundle, and remote clients that join the lobby through the relay's public port. Every
// connection goes to 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::BinDirectory;
using core::testing::FreeLoopbackPort;
using core::testing::LobbyClient;
using core::testing::ReadText;
using core::testing::TemporaryDirectory;
using Json = nlohmann::json;

constexpr std::string_view kDemoServerName = "quorvel-demo-server";
// Generous: a loaded two-core machine, or a sanitizer build, is slow to unpack, start and connect.
constexpr auto kStepTimeout = 60s;

// Running processes whose executable lies below `directory`.
std::vector<pid_t> ProcessesRunningFrom(const fs::path& directory) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", gone);
    if (gone) continue;
    if (exe.string().rfind(directory.string() + "/", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

// The child of `parent` that runs the demo server, if there is one.
std::optional<pid_t> DemoServerChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state, then the parent's pid.
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "exe", gone).filename() == kDemoServerName) return std::stoi(name);
  }
  return std::nullopt;
}

class HostingEndToEndTest : public ::testing::Test {
 protected:
  ~HostingEndToEndTest() override {
    host_.reset();
    relay_.reset();
    for (pid_t pid : ProcessesRunningFrom(dir_.Path())) ::kill(pid, SIGKILL);
  }

  // Starts quorvel-relay on an ephemeral loopback port with public ports on 127.0.0.1; returns host:port#pin.
  std::string StartRelay() {
    // The system just handed this port out; the ones right above it are very likely free too.
    int first = FreeLoopbackPort();
    if (first > 65000) first -= 100;
    relay_ = std::make_unique<ChildProcess>(
        BinDirectory() / "quorvel-relay",
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--public-host", "127.0.0.1", "--public-bind",
                                 "127.0.0.1", "--port-range",
                                 std::to_string(first) + "-" + std::to_string(first + 20), "--state-dir",
                                 (dir_ / "relay").string()},
        dir_ / "relay.err");
    std::string pin, listening;
    const auto deadline = Clock::now() + kStepTimeout;
    while (pin.empty() || listening.empty()) {
      const auto line = relay_->ReadLine(deadline);
      if (!line) throw std::runtime_error("the relay did not start: " + ReadText(dir_ / "relay.err"));
      if (line->rfind("pin: ", 0) == 0) pin = line->substr(5);
      if (line->rfind("listening: ", 0) == 0) listening = line->substr(11);
    }
    return listening + "#" + pin;
  }

  std::string AddProfile(const std::string& name) {
    ChildProcess add(BinDirectory() / "quorvel-host",
                     {"--data-dir", data_.string(), "profile", "add", "--name", name}, dir_ / "profile.err");
    const auto id = add.ReadLine(Clock::now() + kStepTimeout);
    const auto status = add.WaitForExit(kStepTimeout);
    if (!id || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error("profile add failed: " + ReadText(dir_ / "profile.err"));
    }
    return *id;
  }

  void StartHost(const std::string& profileId, const std::string& relay) {
    host_ = std::make_unique<ChildProcess>(
        BinDirectory() / "quorvel-host",
        std::vector<std::string>{"--data-dir", data_.string(), "host", profileId, "--bundle", QUORVEL_DEMO_BUNDLE,
                                 "--relay", relay, "--json", "--stop-timeout", "10"},
        dir_ / "host.err");
  }

  // Reads the host's JSON lines until a snapshot satisfies `wanted`; that snapshot, or none at the deadline.
  std::optional<Json> WaitForSnapshot(const std::function<bool(const Json&)>& wanted) {
    const auto deadline = Clock::now() + kStepTimeout;
    while (auto line = host_->ReadLine(deadline)) {
      transcript_ += *line + "\n";
      const Json snapshot = Json::parse(*line, nullptr, false);
      if (snapshot.is_object() && snapshot.contains("server") && wanted(snapshot)) return snapshot;
    }
    return std::nullopt;
  }

  std::string Transcript() const { return transcript_ + "--- standard error:\n" + ReadText(dir_ / "host.err"); }

  static bool RunningOnline(const Json& s) {
    return s["server"]["kind"] == "ServerRunning" && s["publicAddress"].is_string();
  }
  static std::function<bool(const Json&)> NamesHold(const std::string& name) {
    return [name](const Json& s) {
      if (s["server"]["kind"] != "ServerRunning") return false;
      const auto& names = s["server"]["names"];
      return std::find(names.begin(), names.end(), name) != names.end();
    };
  }

  TemporaryDirectory dir_;
  fs::path data_ = dir_ / "data";
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<ChildProcess> host_;
  std::string transcript_;
};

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

}  // namespace
}  // namespace quorvel::e2e
