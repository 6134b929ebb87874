#pragma once
// What the end-to-end tests share: a real quorvel-relay and quorvel-host, each a process of its own, in a
// temporary directory, with the host's JSON lines read as they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::e2e {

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
inline std::vector<pid_t> ProcessesRunningFrom(const fs::path& directory) {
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

// The parent of every running process (zombies left out).
inline std::map<pid_t, pid_t> ParentsOfRunningProcesses() {
  std::map<pid_t, pid_t> parents;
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
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
    parents[std::stoi(name)] = ppid;
  }
  return parents;
}

// The process below `ancestor` (a descendant: the server is the child of the host's reaper) that runs the demo
// server, if there is one.
inline std::optional<pid_t> DemoServerChildOf(pid_t ancestor) {
  const auto parents = ParentsOfRunningProcesses();
  for (const auto& [pid, parent] : parents) {
    std::error_code gone;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).filename() != kDemoServerName) continue;
    pid_t up = parent;
    for (int steps = 0; up > 1 && up != ancestor && steps < 8; ++steps) {
      const auto next = parents.find(up);
      up = next == parents.end() ? 0 : next->second;
    }
    if (up == ancestor) return pid;
  }
  return std::nullopt;
}

class HostFixture : public ::testing::Test {
 protected:
  ~HostFixture() override {
    host_.reset();
    relay_.reset();
    for (pid_t pid : ProcessesRunningFrom(dir_.Path())) ::kill(pid, SIGKILL);
  }

  // Starts quorvel-relay on an ephemeral loopback port with public ports on 127.0.0.1; returns host:port#pin.
  std::string StartRelay() { return StartRelayAs("relay", {}, relay_); }

  // Starts a quorvel-relay with the state directory `name` and the options `extra` into `into`; returns
  // host:port#pin.
  std::string StartRelayAs(const std::string& name, const std::vector<std::string>& extra,
                           std::unique_ptr<ChildProcess>& into) {
    // The system just handed this port out; the ones right above it are very likely free too.
    int first = FreeLoopbackPort();
    if (first > 65000) first -= 100;
    std::vector<std::string> arguments{"--listen",      "127.0.0.1:0",
                                       "--public-host", "127.0.0.1",
                                       "--public-bind", "127.0.0.1",
                                       "--port-range",  std::to_string(first) + "-" + std::to_string(first + 20),
                                       "--state-dir",   (dir_ / name).string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const fs::path errors = dir_ / (name + ".err");
    into = std::make_unique<ChildProcess>(bin_ / "quorvel-relay", arguments, errors);
    std::string pin, listening;
    const auto deadline = Clock::now() + kStepTimeout;
    while (pin.empty() || listening.empty()) {
      const auto line = into->ReadLine(deadline);
      if (!line) throw std::runtime_error("the relay did not start: " + ReadText(errors));
      if (line->rfind("pin: ", 0) == 0) pin = line->substr(5);
      if (line->rfind("listening: ", 0) == 0) listening = line->substr(11);
    }
    return listening + "#" + pin;
  }

  std::string AddProfile(const std::string& name) {
    ChildProcess add(bin_ / "quorvel-host", {"--data-dir", data_.string(), "profile", "add", "--name", name},
                     dir_ / "profile.err");
    const auto id = add.ReadLine(Clock::now() + kStepTimeout);
    const auto status = add.WaitForExit(kStepTimeout);
    if (!id || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      throw std::runtime_error("profile add failed: " + ReadText(dir_ / "profile.err"));
    }
    return *id;
  }

  // `extra` replaces the demo bundle and the stop time-out when it names them; `input` is its standard input, and
  // the standard descriptors in `closed` are left closed.
  void StartHost(const std::string& profileId, const std::string& relay, std::vector<std::string> extra = {},
                 const fs::path& input = "/dev/null", const std::vector<int>& closed = {}) {
    std::vector<std::string> arguments{"--data-dir", data_.string(), "host", profileId, "--relay", relay};
    if (json_) arguments.push_back("--json");
    if (useTestBundle_ && std::find(extra.begin(), extra.end(), "--runtime-dir") == extra.end() &&
        std::find(extra.begin(), extra.end(), "--bundle") == extra.end()) {
      arguments.insert(arguments.end(), {"--bundle", QUORVEL_DEMO_BUNDLE});
    }
    if (std::find(extra.begin(), extra.end(), "--stop-timeout") == extra.end()) {
      arguments.insert(arguments.end(), {"--stop-timeout", "10"});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(bin_ / "quorvel-host", arguments, dir_ / "host.err", input, closed);
  }

  // The host's exit status once it has ended within the step time-out; the rest of its output goes into the
  // transcript.
  std::optional<int> HostExit() {
    const auto status = host_->WaitForExit(kStepTimeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    ReadFor(5s);
    return WEXITSTATUS(*status);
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

  // Reads the host's lines for `time` (into the transcript).
  void ReadFor(std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (auto line = host_->ReadLine(deadline)) transcript_ += *line + "\n";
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
  // Where quorvel-relay and quorvel-host are run from, and whether the host is given the build's demo bundle
  // (an installation finds its own).
  fs::path bin_ = BinDirectory();
  bool useTestBundle_ = true;
  // Whether the host prints JSON lines (--json) or plain ones.
  bool json_ = true;
  fs::path data_ = dir_ / "data";
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<ChildProcess> host_;
  std::string transcript_;
};

}  // namespace quorvel::e2e
