// The supervisor running the real demo server through the real process facility.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <system_error>

#include "quorvel/core/errors.h"
#include "quorvel/core/session/server_supervisor.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/core/storage/json_line_codec.h"
#include "quorvel/protocol/errors.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using testing::LineLog;
using testing::TemporaryDirectory;
using testing::WaitUntil;

// Each test launches servers through one supervisor and follows them in two ways. It polls State()
// or waits on the returned futures from the test's own thread, while two subscriptions record
// every announced state in `states` and every console line in `output`. The member order matters,
// because the supervisor uses the launcher and the strand, and the handlers write to the logs.
class SupervisorTest : public ::testing::Test {
 protected:
  // Subscribing before any launch makes ServerStarting the first recorded state. The initial
  // ServerStopped is not recorded, which is why a launch that never happened leaves States()
  // empty.
  SupervisorTest() {
    stateSubscription = supervisor.StateChanged().Subscribe([this](const ServerState& state) {
      std::lock_guard lock(statesGate);
      states.push_back(state);
    });
    outputSubscription = supervisor.OutputReceived().Subscribe([this](const std::string& line) { output.Add(line); });
  }

  // Every spec of one test names the same directory and port. The directory is also what
  // DestroyingTheSupervisorEndsItsServer looks for in the process table.
  ProcessStartSpec DemoSpec(const std::vector<std::string>& switches = {}) {
    return testing::DemoServerSpec(files.Path(), port, switches);
  }
  // This polls the current state, so a state that is replaced between two polls can be missed.
  // Short-lived states such as ServerLoading are therefore checked in States().
  bool WaitForState(const std::function<bool(const ServerState&)>& match) {
    return WaitUntil([&] { return match(supervisor.State()); });
  }
  bool WaitForRunning() {
    return WaitForState([](const ServerState& s) { return std::holds_alternative<ServerRunning>(s); });
  }
  // The copy is made under the lock, so a test can index it while handlers go on appending to the
  // original.
  std::vector<ServerState> States() {
    std::lock_guard lock(statesGate);
    return states;
  }

  TemporaryDirectory files;
  int port = testing::FreeLoopbackPort();
  SystemProcessLauncher launcher;
  std::mutex statesGate;
  std::vector<ServerState> states;
  LineLog output;
  // Declared before the supervisor, which is given its strand, so the supervisor is destroyed
  // first.
  testing::IoThread io;
  ServerSupervisor supervisor{launcher, io.Strand()};  // destroyed before the logs its handlers write to
  // The subscriptions come last and so are destroyed first, before the supervisor and the logs
  // they connect.
  EventSubscription stateSubscription;
  EventSubscription outputSubscription;
};

// The awaitable forms, as a coroutine on the core's executor uses them: RunAsync completes with the exit code once
// the server has ended, StopAsync once the stop is done.
TEST_F(SupervisorTest, RunAsyncAndStopAsyncAreAwaitable) {
  auto run = asio::co_spawn(supervisor.Strand(), supervisor.RunAsync(DemoSpec()), asio::use_future);
  ASSERT_TRUE(WaitForRunning());
  auto stop = asio::co_spawn(supervisor.Strand(), supervisor.StopAsync(), asio::use_future);
  // The bounded wait turns a stop that hangs into a failed test, where get() alone would block for
  // good.
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  stop.get();
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

// A stop token that fires while the server runs stops it as StopAsync does: the shutdown command, then its end.
TEST_F(SupervisorTest, AStopTokenThatFiresStopsTheRun) {
  std::stop_source stop;
  auto run = asio::co_spawn(supervisor.Strand(), supervisor.RunAsync(DemoSpec(), stop.get_token()), asio::use_future);
  ASSERT_TRUE(WaitForRunning());
  stop.request_stop();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
  // The server's own line shows that it was asked to shut down. A killed server would not have
  // printed it.
  EXPECT_TRUE(output.Contains("shut down")) << ::testing::PrintToString(output.Lines());
  // Counting from the end skips whatever came earlier: in Starting, Loading, Running, Stopping,
  // Stopped, size 5 minus 2 gives index 3, Stopping.
  EXPECT_TRUE(std::holds_alternative<ServerStopping>(States()[States().size() - 2]));
}

TEST_F(SupervisorTest, EventLinesBecomeStatesAndStayOutOfTheConsole) {
  auto run = supervisor.Launch(DemoSpec());
  ASSERT_TRUE(WaitForRunning());
  EXPECT_EQ(supervisor.State(), ServerState(ServerRunning{"Friday lobby", 8, {}}));

  {
    testing::LobbyClient ada(port, "ada");
    ASSERT_TRUE(WaitForState([](const ServerState& s) {
      return s == ServerState(ServerRunning{"Friday lobby", 8, {"ada"}});
    }));
    testing::LobbyClient grace(port, "grace");
    // Only the number of names is compared, so the test does not depend on the order in which the
    // server lists them.
    ASSERT_TRUE(WaitForState([](const ServerState& s) {
      const auto* running = std::get_if<ServerRunning>(&s);
      return running && running->names.size() == 2;
    }));
  }
  // Both clients were destroyed at the end of the block, so the names must empty again. A state
  // with one name left may be seen on the way.
  ASSERT_TRUE(WaitForState([](const ServerState& s) {
    return s == ServerState(ServerRunning{"Friday lobby", 8, {}});
  }));

  const auto seen = States();
  // Starting, loading and running make three. The assertion also guards the two index accesses
  // below.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ServerStarting>(seen[0]));
  EXPECT_TRUE(std::holds_alternative<ServerLoading>(seen[1]));  // the demo server reports loading its data file
  for (const auto& line : supervisor.GetOutputSnapshot()) EXPECT_EQ(line.find("@@quorvel:"), std::string::npos);

  ASSERT_EQ(supervisor.BeginStop().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
  EXPECT_EQ(States().back(), ServerState(ServerStopped{}));
  EXPECT_TRUE(std::holds_alternative<ServerStopping>(States()[States().size() - 2]));
}

// Console lines the server wrote before an event line are announced before the state it brings, and those after
// it after: one ordered account of what the server said, though all three lines come in one read.
TEST_F(SupervisorTest, ConsoleLinesAndStatesKeepTheServersOrder) {
  std::mutex gate;
  std::vector<std::string> heard;
  const auto note = [&](std::string what) {
    std::lock_guard lock(gate);
    heard.push_back(std::move(what));
  };
  // Both handlers write to the one list, since two separate lists could not show how lines and
  // states interleave.
  auto states = supervisor.StateChanged().Subscribe([&](const ServerState& s) { note(ToString(s)); });
  auto lines = supervisor.OutputReceived().Subscribe([&](const std::string& line) { note(line); });
  // The script receives this as $1 and prints it between the two plain lines. It must arrive as
  // ServerRunning with title "t", capacity 1 and no names.
  const std::string ready = std::string(JsonLineCodec::kMarker) + R"({"kind":"ready","text":"t","numberB":1})";
  // One printf: the three lines reach the pipe in one write.
  auto run =
      supervisor.Launch({"/bin/sh", {"-c", "printf 'before\\n%s\\nafter\\n' \"$1\"; read line", "sh", ready}, "/", {}});
  ASSERT_TRUE(WaitUntil([&] { return output.Contains("after"); }));
  {
    std::lock_guard lock(gate);
    EXPECT_EQ(heard, (std::vector<std::string>{ToString(ServerStarting{}), "before",
                                               ToString(ServerRunning{"t", 1, {}}), "after"}));
  }
  // The shutdown command is the line the script's `read` is waiting for. With it the shell
  // finishes normally, hence exit code 0.
  supervisor.BeginStop().wait();
  EXPECT_EQ(run.get(), 0);
}

TEST_F(SupervisorTest, TheConsoleKeepsTheLast400Lines) {
  // One line more than the console keeps, so at least the first must be dropped.
  auto run = supervisor.Launch(DemoSpec({"--test-flood", "401"}));
  ASSERT_TRUE(WaitForRunning());
  ASSERT_TRUE(WaitUntil([&] { return output.Contains("ready on 127.0.0.1"); }));
  const auto all = output.Lines();
  ASSERT_GT(all.size(), 401u);
  EXPECT_EQ(all.front(), "flood line 1");
  const auto kept = supervisor.GetOutputSnapshot();
  // The log has everything and the snapshot only the tail: with 402 lines in the log, the expected
  // range starts at index 2. The assertion above keeps `end() - 400` within the vector.
  EXPECT_EQ(kept, std::vector<std::string>(all.end() - 400, all.end()));
  supervisor.BeginStop().wait();
}

TEST_F(SupervisorTest, SendCommandTrimsSendsAndEchoes) {
  supervisor.SendCommand("  say nobody listens  ");  // no server: echoed all the same
  auto run = supervisor.Launch(DemoSpec());
  ASSERT_TRUE(WaitForRunning());
  const auto console = supervisor.GetOutputSnapshot();  // every run starts with an empty console
  EXPECT_EQ(std::count(console.begin(), console.end(), "> say nobody listens"), 0);
  supervisor.SendCommand("   list \t");
  // Input that is empty after trimming is neither sent nor echoed, so the count of echoes below
  // stays at two.
  supervisor.SendCommand(" \t ");
  supervisor.SendCommand("");
  ASSERT_TRUE(WaitUntil([&] { return output.Contains("nobody is here") || output.Contains("0/8"); }));
  const auto lines = output.Lines();
  // Unlike the supervisor's console, the fixture's log is not cleared by a launch, so the echo
  // from before the run is still here.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "> say nobody listens"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "> list"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(">"); }), 2);
  supervisor.BeginStop().wait();
}

TEST_F(SupervisorTest, TheExitCodeDecidesBetweenStoppedAndExited) {
  struct Case {
    std::string code;
    ServerState final;
  };
  // Both runs use the same supervisor, so the second also shows that it can launch again after a
  // normal end. Nobody calls BeginStop; the server ends by itself after 300 ms.
  for (const auto& c : {Case{"0", ServerStopped{}}, Case{"3", ServerExited{3}}}) {
    SCOPED_TRACE(c.code);
    auto run = supervisor.Launch(DemoSpec({"--test-exit-code", c.code, "--test-exit-after-ms", "300"}));
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), std::stoi(c.code));
    EXPECT_EQ(supervisor.State(), c.final);
    EXPECT_TRUE(output.Contains("exiting with code " + c.code));
  }
}

TEST_F(SupervisorTest, AServerIgnoringShutdownIsKilledAfterTheTimeout) {
  auto run = supervisor.Launch(DemoSpec({"--test-ignore-shutdown"}));
  ASSERT_TRUE(WaitForRunning());
  auto stopped = supervisor.BeginStop(1s);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopping{}));
  EXPECT_EQ(supervisor.BeginStop(1s).wait_for(0s), std::future_status::ready);  // a second stop waits for nothing
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  // SIGKILL is 9, so the code is 137. The state is still ServerStopped and not ServerExited,
  // because the end was asked for.
  EXPECT_EQ(run.get(), 128 + SIGKILL);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
  EXPECT_TRUE(output.Contains("shutdown ignored"));
}

TEST_F(SupervisorTest, AStartingServerIsKilledAtOnceWithoutTheShutdownCommand) {
  // sleep prints no events, so it stays starting; waiting for the 45-second time-out would show as a hang.
  auto run = supervisor.Launch({"/bin/sleep", {"600"}, "/", {}});
  EXPECT_EQ(supervisor.State(), ServerState(ServerStarting{}));
  // The limit lies below the 45-second time-out, so a stop that waited it out would fail here.
  ASSERT_EQ(supervisor.BeginStop().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), 128 + SIGKILL);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
}

TEST_F(SupervisorTest, ASecondRunWhileOneIsActiveIsRefused) {
  auto run = supervisor.Launch(DemoSpec());
  ASSERT_TRUE(WaitForRunning());
  const auto before = supervisor.State();
  // The refusal is thrown by Launch itself, not delivered through a future, and must leave the
  // running server's state alone.
  EXPECT_THROW(supervisor.Launch(DemoSpec()), InvalidOperationError);
  EXPECT_EQ(supervisor.State(), before);
  supervisor.BeginStop().wait();
}

// A stop decided before the launch prevents it: nothing starts and nothing changes.
TEST_F(SupervisorTest, ARunThatMayNotStartIsCancelledWithNothingChanged) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(supervisor.Launch(DemoSpec(), stopped.get_token()), protocol::OperationCancelled);
  EXPECT_EQ(supervisor.State(), ServerState(ServerStopped{}));
  EXPECT_TRUE(States().empty());
  // A token that never fires must not hinder the launch, and the cancelled attempt must not have
  // left the supervisor unusable.
  std::stop_source running;
  auto run = supervisor.Launch(DemoSpec(), running.get_token());
  ASSERT_TRUE(WaitForRunning());
  supervisor.BeginStop().wait();
  EXPECT_EQ(run.get(), 0);
}

TEST_F(SupervisorTest, AMissingExecutableOrLauncherIsReportedAsALaunchFailure) {
  RuntimeManifest withExecutable;
  withExecutable.executable = "missing-server";
  struct Case {
    RuntimeManifest manifest;
    std::optional<std::string> launcher;
    std::string named;  // what the failure line must name
  };
  // The first case fails on the runtime's own executable. The second has none in its manifest, so
  // the launcher path is what cannot be found.
  const Case cases[] = {{withExecutable, std::nullopt, "missing-server"},
                        {RuntimeManifest{}, (files / "no-launcher").string(), "no-launcher"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const RuntimeLayout layout(files / "runtime", c.manifest);
    LaunchRequest request;
    request.entry.dataFilePath = (files / "x.data").string();
    const auto spec = LaunchSpecBuilder::Build(layout, AppPaths(files.Path()), request, c.launcher);
    try {
      supervisor.Launch(spec);
      FAIL() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(supervisor.State(), ServerState(ServerStarting{}));
      // The exception is captured here, inside the catch block, because current_exception() would
      // find nothing when called on the strand's thread. Until the failure is reported the state
      // remains ServerStarting.
      RunOnStrand(supervisor.Strand(),
                  [&, failure = std::current_exception()] { supervisor.ReportLaunchFailure(failure); });
    }
    EXPECT_EQ(supervisor.State(), ServerState(ServerExited{-1}));
    const auto console = supervisor.GetOutputSnapshot();
    // Exactly one line in the second round too, so the first round's failure is no longer in the
    // console.
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("system_error"), std::string::npos) << console[0];
    EXPECT_NE(console[0].find(c.named), std::string::npos) << console[0];
  }
  // And the supervisor can run again afterwards.
  auto run = supervisor.Launch(DemoSpec());
  ASSERT_TRUE(WaitForRunning());
  supervisor.BeginStop().wait();
}

TEST_F(SupervisorTest, DestroyingTheSupervisorEndsItsServer) {
  pid_t server = -1;
  {
    SystemProcessLauncher ownLauncher;
    ServerSupervisor own(ownLauncher, io.Strand());
    // A server that ignores the shutdown command cannot end by being asked, so its end below must
    // come from a kill.
    auto run = own.Launch(DemoSpec({"--test-ignore-shutdown"}));
    ASSERT_TRUE(WaitUntil([&] { return std::holds_alternative<ServerRunning>(own.State()); }));
    // The demo server's port is the only one it listens on; its pid comes from the process table.
    const auto status = std::filesystem::path("/proc");
    // Matching the directory as well as the program name keeps out demo servers of other tests.
    // Entries without a readable cmdline give an empty text and match nothing.
    for (const auto& entry : std::filesystem::directory_iterator(status)) {
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      if (text.find("quorvel-demo-server") != std::string::npos &&
          text.find(files.Path().string()) != std::string::npos) {
        server = std::stoi(entry.path().filename());
      }
    }
    // Without this check a failed search would leave -1, and the wait below would not be about the
    // server.
    ASSERT_GT(server, 0);
  }
  // The supervisor and its launcher were destroyed with the block. The process may take a moment
  // to disappear, so this polls.
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessIsGone(server); }));
}

}  // namespace
}  // namespace quorvel::core
