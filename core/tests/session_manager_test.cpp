// The session manager over real stores in a temporary directory, with scripted server processes whose output and
// end the tests decide. The relay is a closed loopback port (the tunnel keeps retrying) or, where the public
// address matters, a real relay in this process.
#include "quorvel/core/session/session_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/session/strand_signal.h"
#include "quorvel/core/storage/json_line_codec.h"
#include "relay_fixture.h"
#include "scoped_environment.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WaitUntil;
using testing::WriteText;
using Clock = std::chrono::steady_clock;

// One server process as the test scripts it: it prints what the test tells it to, answers the shutdown command
// by ending with 0, and ends with whatever code the test gives it. What it prints and its end reach the session
// on the process's executor, as a real process's do.
class ScriptedProcess : public std::enable_shared_from_this<ScriptedProcess> {
 public:
  ScriptedProcess(ProcessStartSpec spec, asio::any_io_executor executor)
      : spec_(std::move(spec)),
        executor_(executor),
        startedAt_(Clock::now()),
        exited_(std::make_shared<StrandSignal>(executor)),
        completion_(exit_.get_future().share()) {}

  const ProcessStartSpec& Spec() const { return spec_; }
  Clock::time_point StartedAt() const { return startedAt_; }

  // The value after an option in the argument vector ("--port" -> "7777").
  std::string Argument(std::string_view option) const {
    auto it = std::find(spec_.arguments.begin(), spec_.arguments.end(), option);
    return it != spec_.arguments.end() && it + 1 != spec_.arguments.end() ? *(it + 1) : std::string();
  }

  void Print(const std::string& line) {
    asio::post(executor_, [self = shared_from_this(), line] {
      const std::vector<std::string> lines{line};
      self->lines_.Raise(ServerProcess::LineBatch(lines));
    });
  }
  void Ready(const std::string& title = "Lobby", int capacity = 8) {
    Print(std::string(JsonLineCodec::kMarker) +
          nlohmann::json{{"kind", contract::kReadyKind}, {"text", title}, {"numberB", capacity}}.dump());
  }

  // Ends the process with `code` (the first end wins), as the exit watcher of a real process would report it.
  void End(int code) {
    {
      std::lock_guard lock(gate_);
      if (exitCode_) return;
      exitCode_ = code;
      endedAt_ = Clock::now();
      exit_.set_value(code);
    }
    asio::post(executor_, [exited = exited_] { exited->Set(); });
  }
  std::optional<int> ExitCode() const {
    std::lock_guard lock(gate_);
    return exitCode_;
  }
  Clock::time_point EndedAt() const {
    std::lock_guard lock(gate_);
    return endedAt_;
  }
  std::vector<std::string> Input() const {
    std::lock_guard lock(gate_);
    return input_;
  }
  // From now on the shutdown command is only noted: the server takes its time to save, until End.
  void TakeTimeToShutDown() {
    std::lock_guard lock(gate_);
    slowShutdown_ = true;
  }

  // The ServerProcess side.
  EventSubscription Subscribe(ServerProcess::LineBatchHandler handler) {
    return lines_.Subscribe([handler = std::move(handler)](const ServerProcess::LineBatch& lines) { handler(lines); });
  }
  bool HasReader() const { return lines_.HasSubscribers(); }
  std::shared_future<int> Completion() const { return completion_; }
  asio::awaitable<int> WaitForExitAsync() {
    const auto exited = exited_;
    co_await exited->WaitAsync();
    co_return *ExitCode();
  }
  void WriteLine(std::string_view line) {
    bool slow;
    {
      std::lock_guard lock(gate_);
      input_.emplace_back(line);
      slow = slowShutdown_;
    }
    if (line == contract::kShutdownCommand && !slow) End(0);
  }

 private:
  const ProcessStartSpec spec_;
  const asio::any_io_executor executor_;
  const Clock::time_point startedAt_;
  Event<ServerProcess::LineBatch> lines_;
  const std::shared_ptr<StrandSignal> exited_;  // on the executor
  mutable std::mutex gate_;
  std::optional<int> exitCode_;
  Clock::time_point endedAt_{};
  std::vector<std::string> input_;
  bool slowShutdown_ = false;
  std::promise<int> exit_;
  std::shared_future<int> completion_;
};

// What the supervisor holds; the script outlives it, so the test can look at a process after it ended.
class ScriptedProcessHandle final : public ServerProcess {
 public:
  explicit ScriptedProcessHandle(std::shared_ptr<ScriptedProcess> script) : script_(std::move(script)) {}
  EventSubscription SubscribeOutputLines(LineBatchHandler handler) override {
    return script_->Subscribe(std::move(handler));
  }
  std::shared_future<int> Completion() override { return script_->Completion(); }
  asio::awaitable<int> WaitForExitAsync() override { return script_->WaitForExitAsync(); }
  void WriteLine(std::string_view line) override { script_->WriteLine(line); }
  void Kill() override { script_->End(128 + SIGKILL); }

 private:
  std::shared_ptr<ScriptedProcess> script_;
};

class ScriptedLauncher final : public ServerProcessLauncher {
 public:
  static constexpr std::string_view kStartFailure = "cannot start the scripted server";

  std::unique_ptr<ServerProcess> Start(const ProcessStartSpec& spec, asio::any_io_executor executor) override {
    std::lock_guard lock(gate_);
    ++attempts_;
    if (failFromAttempt_ && attempts_ >= *failFromAttempt_) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied), std::string(kStartFailure));
    }
    processes_.push_back(std::make_shared<ScriptedProcess>(spec, std::move(executor)));
    return std::make_unique<ScriptedProcessHandle>(processes_.back());
  }

  // Start attempts from this one on (counted from 1) fail as an unexecutable file would.
  void FailFromAttempt(int attempt) {
    std::lock_guard lock(gate_);
    failFromAttempt_ = attempt;
  }
  // The process of the `index`-th start (from 0), if it was started.
  std::shared_ptr<ScriptedProcess> Started(std::size_t index) const {
    std::lock_guard lock(gate_);
    return index < processes_.size() ? processes_[index] : nullptr;
  }
  int Attempts() const {
    std::lock_guard lock(gate_);
    return attempts_;
  }
  std::size_t Count() const {
    std::lock_guard lock(gate_);
    return processes_.size();
  }
  // The process of the `index`-th start (from 0), once the supervisor reads its output; null when it does not
  // come within the wait.
  std::shared_ptr<ScriptedProcess> WaitForProcess(std::size_t index) const {
    std::shared_ptr<ScriptedProcess> process;
    WaitUntil([&] {
      std::lock_guard lock(gate_);
      if (index < processes_.size()) process = processes_[index];
      return process && process->HasReader();
    });
    return process && process->HasReader() ? process : nullptr;
  }

 private:
  mutable std::mutex gate_;
  int attempts_ = 0;
  std::optional<int> failFromAttempt_;
  std::vector<std::shared_ptr<ScriptedProcess>> processes_;
};

// Every published snapshot, from any thread.
class SnapshotLog {
 public:
  void Add(const SessionSnapshot& snapshot) {
    std::lock_guard lock(gate_);
    snapshots_.push_back(snapshot);
  }
  std::size_t Count() const {
    std::lock_guard lock(gate_);
    return snapshots_.size();
  }
  std::optional<SessionSnapshot> Last() const {
    std::lock_guard lock(gate_);
    if (snapshots_.empty()) return std::nullopt;
    return snapshots_.back();
  }

 private:
  mutable std::mutex gate_;
  std::vector<SessionSnapshot> snapshots_;
};

// A loopback port nobody listens on: the tunnel's connections are refused at once and it keeps retrying.
RelayEndpoint ClosedRelay() {
  return RelayEndpoint{"127.0.0.1", testing::FreeLoopbackPort(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
}

// Holds 127.0.0.1:7777 without address reuse, so nobody else can bind it while this lives.
class PreferredPortHolder {
 public:
  PreferredPortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(SessionManager::kPreferredLocalPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PreferredPortHolder() { ::close(fd_); }
  PreferredPortHolder(const PreferredPortHolder&) = delete;
  PreferredPortHolder& operator=(const PreferredPortHolder&) = delete;
  // False when another program holds it already (it is taken either way).
  bool HeldHere() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

const SessionTimings kTimings = [] {
  SessionTimings timings;
  timings.restartDelay = 100ms;
  timings.stopTimeout = 5000ms;
  timings.tunnel.connectTimeout = 2s;
  timings.tunnel.delayScale = 0.01;
  return timings;
}();

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() {
    // A runtime with its own executable; the scripted launcher never runs it.
    std::filesystem::create_directories(dir_ / "runtime");
    WriteText(dir_ / "runtime" / contract::kManifestFileName, R"({
      "infoA": "scripted-server", "infoB": "1.0.0", "infoC": "test", "infoD": "scripted",
      "runtimeDirectory": ".", "appFile": "server", "executable": "server", "extraPath": "lib",
      "environment": {"SCRIPTED_ROOT": "{bundleRoot}"}
    })");
    context_ = std::make_unique<CoreContext>(paths_, RuntimeLayout::Load(dir_ / "runtime"), launcher_, std::nullopt,
                                             "1.2.3", profiles_, settings_);
    context_->setRelayEndpoint(ClosedRelay());
    manager_ = std::make_unique<SessionManager>(*context_, kTimings);
    subscription_ = manager_->SnapshotChanged().Subscribe([this](const SessionSnapshot& s) { log_.Add(s); });
  }

  std::string AddProfile(const std::string& name = "Friday lobby") {
    Profile profile = Profile::New();
    profile.name = name;
    return profiles_.Add(profile).profile.id;
  }
  void SetAutoRestart(bool on) {
    settings_.Update([on](const AppSettings& current) {
      AppSettings next = current;
      next.autoRestart = on;
      return next;
    });
  }
  void SetRelay(const std::string& relay) {
    settings_.Update([&relay](const AppSettings& current) {
      AppSettings next = current;
      next.relay = relay;
      return next;
    });
  }
  void SetCapacity(int capacity) {
    settings_.Update([capacity](const AppSettings& current) {
      AppSettings next = current;
      next.capacity = capacity;
      return next;
    });
  }
  // The `index`-th server (from 0) once it has reported ready and the session shows it running; null otherwise.
  std::shared_ptr<ScriptedProcess> RunningServer(std::size_t index) {
    auto process = launcher_.WaitForProcess(index);
    if (!process) return nullptr;
    process->Ready();
    return WaitForServerState(ServerRunning{"Lobby", 8, {}}) ? process : nullptr;
  }
  bool WaitForServerState(const ServerState& state) {
    return WaitUntil([&] { return manager_->Snapshot().serverState == state; });
  }
  // StopAsync awaited on an executor of the test's own, as the user interface awaits it.
  std::future<void> AwaitStop() {
    return asio::co_spawn(awaiter_.get_executor(), manager_->StopAsync(), asio::use_future);
  }

  std::filesystem::path ConfigFile() const {
    return paths_.ServerDirectory() / contract::kConfigDirectoryName / contract::kConfigFileName;
  }

  asio::thread_pool awaiter_{1};
  TemporaryDirectory dir_;
  AppPaths paths_{dir_ / "data"};
  ProfileStore profiles_{paths_};
  SettingsService settings_{paths_};
  ScriptedLauncher launcher_;
  SnapshotLog log_;
  std::unique_ptr<CoreContext> context_;
  std::unique_ptr<SessionManager> manager_;
  EventSubscription subscription_;
};

struct RestartCase {
  bool autoRestart;
  std::size_t runs;  // starts until a crash is final
};

class RestartBudgetTest : public SessionManagerTest, public ::testing::WithParamInterface<RestartCase> {};

// With auto-restart on, three crashes are restarted, each after the restart delay, and the fourth is final; with
// it off, the first is. A final crash stays visible and keeps the session open until it is stopped.
TEST_P(RestartBudgetTest, CrashesAreRestartedUntilTheBudgetIsSpent) {
  const auto [autoRestart, runs] = GetParam();
  SetAutoRestart(autoRestart);
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));

  std::shared_ptr<ScriptedProcess> previous;
  for (std::size_t run = 0; run < runs; ++run) {
    auto process = launcher_.WaitForProcess(run);
    ASSERT_NE(process, nullptr) << "start " << run + 1 << " did not come";
    if (previous) {
      EXPECT_GE(process->StartedAt() - previous->EndedAt(), kTimings.restartDelay) << "start " << run + 1;
    }
    process->Ready();
    ASSERT_TRUE(WaitForServerState(ServerRunning{"Lobby", 8, {}}));
    process->End(3);
    previous = process;
  }

  ASSERT_TRUE(WaitForServerState(ServerExited{3}));
  // Given up, which is the decision against a restart: nobody is served at the public address any more, so the
  // tunnel is closed.
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = manager_->Snapshot();
    return s.serverGivenUp && std::holds_alternative<TunnelOffline>(s.tunnelState);
  }));
  EXPECT_EQ(launcher_.Count(), runs);
  const SessionSnapshot final = manager_->Snapshot();
  EXPECT_EQ(final.serverState, ServerState(ServerExited{3}));
  EXPECT_TRUE(final.serverGivenUp);
  ASSERT_TRUE(final.activeEntry.has_value());
  EXPECT_EQ(final.activeEntry->profile.id, id);
  ASSERT_TRUE(log_.Last().has_value());
  EXPECT_EQ(log_.Last()->serverState, ServerState(ServerExited{3}));

  // Stopping publishes the default snapshot with the supervisor's state, which no stop has changed.
  manager_->Stop();
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{}.WithServerState(ServerExited{3}));
  EXPECT_EQ(log_.Last(), manager_->Snapshot());
  EXPECT_EQ(launcher_.Count(), runs);
}

INSTANTIATE_TEST_SUITE_P(AutoRestart, RestartBudgetTest,
                         ::testing::Values(RestartCase{true, SessionManager::kMaxRestartsInWindow + 1},
                                           RestartCase{false, 1}),
                         [](const auto& info) { return info.param.autoRestart ? "On" : "Off"; });

// A taken 7777 gives a port the system picks, and every restart keeps it; a restart reads the profile and the
// settings again.
TEST_F(SessionManagerTest, TakenPreferredPortGivesASystemPortThatRestartsKeep) {
  PreferredPortHolder taken;
  const std::string id = AddProfile("Friday lobby");
  ASSERT_TRUE(manager_->Start(id));
  auto first = launcher_.WaitForProcess(0);
  ASSERT_NE(first, nullptr);
  const std::string port = first->Argument(contract::kPortOption);
  ASSERT_GT(std::stoi(port), 0);
  if (taken.HeldHere()) {
    EXPECT_NE(port, std::to_string(SessionManager::kPreferredLocalPort));
  }

  Profile renamed = profiles_.Find(id)->profile;
  renamed.name = "Saturday lobby";
  profiles_.Save(renamed);
  SetCapacity(12);
  first->End(139);

  auto second = launcher_.WaitForProcess(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Argument(contract::kPortOption), port);
  EXPECT_EQ(second->Argument(contract::kNameOption), "Saturday lobby");
  EXPECT_EQ(second->Argument(contract::kCapacityOption), "12");
  EXPECT_EQ(nlohmann::json::parse(ReadText(ConfigFile()))["server"]["maxClients"], 12);
}

// A second Start is refused while a session runs, but the configuration is written anyway (and only that).
TEST_F(SessionManagerTest, StartWhileRunningReturnsFalseAndStillRewritesTheConfiguration) {
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  auto process = RunningServer(0);
  ASSERT_NE(process, nullptr);
  const SessionSnapshot running = manager_->Snapshot();

  WriteText(ConfigFile(), R"({"mine": true, "server": {"title": "old", "maxClients": 1}})");
  SetCapacity(20);
  EXPECT_FALSE(manager_->Start(id));

  const auto config = nlohmann::json::parse(ReadText(ConfigFile()));
  EXPECT_EQ(config["server"]["maxClients"], 20);
  EXPECT_EQ(config["server"]["title"], "");
  EXPECT_EQ(config["mine"], true);
  EXPECT_EQ(launcher_.Count(), 1u);
  EXPECT_EQ(manager_->Snapshot().activeEntry, running.activeEntry);
  EXPECT_EQ(manager_->Snapshot().startedAt, running.startedAt);
  EXPECT_FALSE(process->ExitCode().has_value());
}

TEST_F(SessionManagerTest, StopWithoutASessionReturnsAtOnceAndRaisesNothing) {
  for (int i = 0; i < 2; ++i) {
    auto stopped = AwaitStop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.get();
  }
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
}

// A stop shuts the server down gracefully and publishes the default snapshot with the supervisor's state; the
// next Start runs a session of its own, which the previous session's loop leaves alone.
TEST_F(SessionManagerTest, StopPublishesTheDefaultSnapshotAndTheNextStartRunsAfresh) {
  const std::string id = AddProfile();
  for (std::size_t session = 0; session < 3; ++session) {
    ASSERT_TRUE(manager_->Start(id)) << "session " << session;
    auto process = RunningServer(session);
    ASSERT_NE(process, nullptr) << "session " << session;
    const SessionSnapshot running = manager_->Snapshot();
    ASSERT_TRUE(running.activeEntry.has_value());
    EXPECT_EQ(running.activeEntry->profile.id, id);
    EXPECT_TRUE(running.startedAt.has_value());
    EXPECT_TRUE(running.IsServerActive());

    manager_->Stop();
    EXPECT_EQ(process->Input(), std::vector<std::string>{std::string(contract::kShutdownCommand)});
    EXPECT_EQ(process->ExitCode(), 0);
    EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
    EXPECT_EQ(log_.Last(), SessionSnapshot{});
  }
  // Nothing of a stopped session acts later: its coroutines have ended when Stop returns.
  EXPECT_EQ(launcher_.Count(), 3u);
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
  EXPECT_EQ(settings_.Current().lastProfileId, id);
  EXPECT_TRUE(profiles_.Find(id)->profile.lastUsedAt.has_value());
}

// Two stops overlap (the user interface and the hosting service both stop): the second completes while the server
// still saves, and a Start follows at once. When the server has ended, the new session runs and can be stopped;
// the end of the old server is no normal end that ends it, and the first stop, finishing late, leaves it alone.
TEST_F(SessionManagerTest, StartAfterOverlappingStopsRunsTheNewSession) {
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  auto old = RunningServer(0);
  ASSERT_NE(old, nullptr);
  old->TakeTimeToShutDown();

  auto firstStop = AwaitStop();
  ASSERT_TRUE(WaitUntil([&] { return !old->Input().empty(); }));
  auto secondStop = AwaitStop();
  ASSERT_EQ(secondStop.wait_for(30s), std::future_status::ready);
  ASSERT_FALSE(manager_->Snapshot().activeEntry.has_value());

  // Start may wait for the old session's loop, so it runs beside the test.
  auto started = std::async(std::launch::async, [&] { return manager_->Start(id); });
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().activeEntry.has_value(); }));
  // While the old server still saves, the new session does not try to start its own, though it runs: its tunnel
  // tries and fails again and again at the closed relay.
  ASSERT_TRUE(WaitUntil([&] {
    const SessionSnapshot now = manager_->Snapshot();
    const auto* connecting = std::get_if<TunnelConnecting>(&now.tunnelState);
    return connecting != nullptr && connecting->attempt >= 3;
  })) << manager_->Snapshot();
  EXPECT_EQ(manager_->Supervisor().State(), ServerState(ServerStopping{}));
  EXPECT_EQ(launcher_.Attempts(), 1);
  old->End(0);
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_EQ(firstStop.wait_for(30s), std::future_status::ready);

  auto next = RunningServer(1);
  ASSERT_NE(next, nullptr) << "the new session started no server";
  EXPECT_TRUE(manager_->Snapshot().activeEntry.has_value());
  EXPECT_FALSE(manager_->Start(id)) << "the new session is running";

  manager_->Stop();
  EXPECT_EQ(next->ExitCode(), 0) << "the stop did not reach the new session's server";
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
}

TEST_F(SessionManagerTest, UnknownProfileIdRaisesAndChangesNothing) {
  AddProfile();
  EXPECT_THROW(manager_->Start("000000000000"), std::invalid_argument);
  EXPECT_EQ(launcher_.Attempts(), 0);
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
  EXPECT_FALSE(settings_.Current().lastProfileId.has_value());
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

// A server that ends with 0 by itself ends the whole session, and a new one can start.
TEST_F(SessionManagerTest, NormalServerExitEndsTheSession) {
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  auto process = RunningServer(0);
  ASSERT_NE(process, nullptr);
  process->End(0);

  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot() == SessionSnapshot{}; })) << manager_->Snapshot();
  // The snapshot is stored before its listeners hear of it, at the end of the session's coroutines: no restart
  // can follow.
  EXPECT_TRUE(WaitUntil([&] { return log_.Last() == SessionSnapshot{}; }));
  EXPECT_EQ(launcher_.Count(), 1u);
  EXPECT_TRUE(manager_->Start(id));
  EXPECT_NE(launcher_.WaitForProcess(1), nullptr);
}

// A restart that cannot start the server shows the error in the console and ServerExited(-1), and is not tried
// again; the session stays open.
TEST_F(SessionManagerTest, FailedRestartEndsInExitedMinusOneWithoutAnotherAttempt) {
  launcher_.FailFromAttempt(2);
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  auto process = launcher_.WaitForProcess(0);
  ASSERT_NE(process, nullptr);
  process->End(1);

  ASSERT_TRUE(WaitForServerState(ServerExited{-1}));
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().serverGivenUp; }));
  EXPECT_EQ(launcher_.Attempts(), 2);
  const auto console = manager_->Supervisor().GetOutputSnapshot();
  EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& line) {
    return line.find(ScriptedLauncher::kStartFailure) != std::string::npos;
  })) << ::testing::PrintToString(console);
  EXPECT_TRUE(manager_->Snapshot().activeEntry.has_value());
  EXPECT_TRUE(manager_->Snapshot().serverGivenUp);
}

// A session whose server has ended for good gives way to the next Start, of any profile, at once: the new
// session runs its own server, and the given-up one leaves nothing behind.
TEST_F(SessionManagerTest, AfterAGiveUpAnyProfileStartsAtOnce) {
  SetAutoRestart(false);
  const std::string first = AddProfile("Friday lobby");
  const std::string second = AddProfile("Saturday lobby");
  for (const auto& [id, index] : {std::pair{first, 0u}, std::pair{first, 1u}, std::pair{second, 2u}}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(manager_->Start(id));
    auto process = RunningServer(index);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(manager_->Snapshot().activeEntry->profile.id, id);
    EXPECT_FALSE(manager_->Snapshot().serverGivenUp);
    process->End(3);
    ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().serverGivenUp; }));
  }
  manager_->Stop();
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{}.WithServerState(ServerExited{3}));
  EXPECT_EQ(launcher_.Count(), 3u);
}

// A start happens whole or leaves nothing behind: a failure before the server runs (an identity file that cannot
// be read) or after it (a bookkeeping save) reaches the caller, with no session, server or tunnel left.
TEST_F(SessionManagerTest, AFailedStartLeavesNothingBehind) {
  const std::string id = AddProfile();
  WriteText(paths_.IdentityPath(), "{\"deviceId\": ");
  EXPECT_THROW(manager_->Start(id), FormatError);
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
  EXPECT_EQ(launcher_.Count(), 0u);
  std::filesystem::remove(paths_.IdentityPath());

  // The save of the last profile, after the server is under way, fails (the profiles lock, which the start takes
  // before it launches anything, stays usable).
  std::filesystem::create_directories(paths_.Root() / "settings.lock");
  EXPECT_THROW(manager_->Start(id), std::filesystem::filesystem_error);
  EXPECT_FALSE(manager_->Snapshot().activeEntry);
  EXPECT_FALSE(manager_->Snapshot().IsServerActive());
  // The stop inside the failed start has either prevented the launch or ended the server it launched.
  if (const auto started = launcher_.Started(0)) {
    EXPECT_TRUE(WaitUntil([&] { return started->ExitCode().has_value(); }));
  }
  std::filesystem::remove(paths_.Root() / "settings.lock");

  ASSERT_TRUE(manager_->Start(id));
  EXPECT_TRUE(manager_->Snapshot().activeEntry);
}

// Without an override the relay is chosen at each start from the relay setting as it is then: a changed setting
// counts from the next start, without a restart of the program; a malformed one (put into the file by hand) fails
// the start with its reason, leaves nothing behind and stays in the file as it was.
TEST_F(SessionManagerTest, WithoutAnOverrideEachStartTakesTheRelaySettingAsItIsThen) {
  testing::ScopedEnvironment variable("QUORVEL_RELAY", nullptr);
  relay::testing::RelayFixture relay;
  const RelayEndpoint endpoint{relay.Host(), relay.Port(), relay.Pin()};
  context_->setRelayEndpoint(std::nullopt);
  EXPECT_EQ(context_->relayEndpoint(), RelayEndpoint::DefaultRelay());
  SetRelay(relay.Host() + ":" + std::to_string(relay.Port()) + "#" + relay.Pin());
  EXPECT_EQ(context_->relayEndpoint(), endpoint);

  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().PublicAddress().has_value(); })) << manager_->Snapshot();
  manager_->Stop();

  const std::string malformed = "relay.example.net:9990";  // no pin
  SetRelay(malformed);
  const int attempts = launcher_.Attempts();
  try {
    manager_->Start(id);
    ADD_FAILURE() << "a session started with a malformed relay setting";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("setting relay: relay address: no '#pin' part", 0), 0u) << e.what();
  }
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
  EXPECT_EQ(launcher_.Attempts(), attempts);
  EXPECT_EQ(SettingsService(paths_).Current().relay, malformed);

  // An override is above the setting, malformed or not; taken away, the setting decides again.
  context_->setRelayEndpoint(endpoint);
  EXPECT_EQ(context_->relayEndpoint(), endpoint);
  ASSERT_TRUE(manager_->Start(id));
  manager_->Stop();
  context_->setRelayEndpoint(std::nullopt);
  EXPECT_THROW(context_->relayEndpoint(), std::invalid_argument);
  SetRelay("");
  EXPECT_EQ(context_->relayEndpoint(), RelayEndpoint::DefaultRelay());
}

// One session per data directory, whichever program holds it; the lock goes with the stop.
TEST_F(SessionManagerTest, ASecondManagerOnTheSameDataDirectoryIsRefused) {
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  SessionManager other(*context_, kTimings);
  try {
    other.Start(id);
    FAIL() << "two sessions ran on one data directory";
  } catch (const InvalidOperationError& e) {
    EXPECT_NE(std::string(e.what()).find("already hosted by process " + std::to_string(::getpid())), std::string::npos)
        << e.what();
  }
  manager_->Stop();
  EXPECT_TRUE(other.Start(id));
  other.Stop();
}

// The tunnel outlives the manager (its run loop ends on its own time); a state it raises meanwhile must never
// reach a manager that is gone. Checked under the sanitizers.
TEST_F(SessionManagerTest, DestroyingTheManagerWhileTheTunnelRaisesStatesIsSafe) {
  const std::string id = AddProfile();
  subscription_.Reset();
  manager_.reset();
  for (int round = 0; round < 20; ++round) {
    auto manager = std::make_unique<SessionManager>(*context_, kTimings);
    ASSERT_TRUE(manager->Start(id));
    // The closed relay makes the tunnel raise a state every few milliseconds; the manager goes after a few.
    ASSERT_TRUE(WaitUntil([&] {
      const SessionSnapshot now = manager->Snapshot();
      const auto* connecting = std::get_if<TunnelConnecting>(&now.tunnelState);
      return connecting != nullptr && connecting->attempt >= 1 + round % 3;
    }));
    manager.reset();
  }
}

// Through a real relay: the snapshot carries the public address while the session runs, and loses it at the stop.
TEST_F(SessionManagerTest, PublicAddressWhileTheTunnelIsOnline) {
  relay::testing::RelayFixture relay;
  context_->setRelayEndpoint(RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()});
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().PublicAddress().has_value(); })) << manager_->Snapshot();
  const SessionSnapshot running = manager_->Snapshot();
  const auto* online = std::get_if<TunnelOnline>(&running.tunnelState);
  ASSERT_NE(online, nullptr);
  EXPECT_EQ(running.PublicAddress(), online->address);
  EXPECT_EQ(online->host, "127.0.0.1");

  manager_->Stop();
  EXPECT_EQ(manager_->Snapshot(), SessionSnapshot{});
  EXPECT_FALSE(manager_->Snapshot().PublicAddress().has_value());
}

// A crash with no restart left: the session stays, but its public address goes.
TEST_F(SessionManagerTest, AGivenUpServerTakesThePublicAddressAway) {
  relay::testing::RelayFixture relay;
  context_->setRelayEndpoint(RelayEndpoint{relay.Host(), relay.Port(), relay.Pin()});
  SetAutoRestart(false);
  const std::string id = AddProfile();
  ASSERT_TRUE(manager_->Start(id));
  auto process = RunningServer(0);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().PublicAddress().has_value(); }));
  process->End(3);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Snapshot().serverGivenUp; }));
  ASSERT_TRUE(WaitUntil([&] { return !manager_->Snapshot().PublicAddress().has_value(); }));
  EXPECT_TRUE(manager_->Snapshot().activeEntry);
  EXPECT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
}

}  // namespace
}  // namespace quorvel::core
