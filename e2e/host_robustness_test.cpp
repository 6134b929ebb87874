// quorvel-host as a careless or unlucky user runs it: its output closed, started without standard descriptors,
// killed outright, started twice on one data directory, hosting a server that crashes, cannot start or ignores the
// stop, interrupted while it unpacks, fed over-long lines or a standard input that is not text, and given a data
// directory with a link planted in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host_fixture.h"
#include "process_figures.h"
#include "script_runtime.h"
#include "zip_builder.h"

namespace quorvel::e2e {
namespace {

using core::testing::CpuTime;
using core::testing::ProcessIsGone;
using core::testing::ResidentKiB;
using core::testing::ScriptRuntime;
using core::testing::WaitUntil;
using core::testing::WriteText;

// The identity of the file at `path`: a save through a temporary file that is renamed over it gives it a new one.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string Repeated(std::string_view text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// Unread output in the host's standard output pipe that shows the host has written on while nobody read.
constexpr std::size_t kStalledBytes = 32 * 1024;

class HostRobustnessTest : public HostFixture {
 protected:
  // The device id the host introduces itself with at the relay (made now, if the data directory has none yet).
  std::string DeviceId() {
    ChildProcess identity(bin_ / "quorvel-host", {"--data-dir", data_.string(), "identity"}, dir_ / "identity.err");
    const auto id = identity.ReadLine(Clock::now() + kStepTimeout);
    if (!id || !identity.WaitForExit(kStepTimeout)) throw std::runtime_error("no identity: " + Transcript());
    return *id;
  }

  // Reads the host's lines until one holds `part`, unless one read before does; false at the deadline.
  bool WaitForOutput(std::string_view part) {
    if (transcript_.find(part) != std::string::npos) return true;
    return WaitForLine([part](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  // Reads the host's lines until one satisfies `wanted`; false at the deadline.
  bool WaitForLine(const std::function<bool(const std::string&)>& wanted) {
    const auto deadline = Clock::now() + kStepTimeout;
    while (auto line = host_->ReadLine(deadline)) {
      transcript_ += *line + "\n";
      if (wanted(*line)) return true;
    }
    return false;
  }

  // Reads until the host says, in the form it prints, that the server runs and the tunnel is online.
  bool WaitForRunningOnline() {
    if (json_) return WaitForSnapshot(RunningOnline).has_value();
    return WaitForLine([](const std::string& line) {
      return line.starts_with("server running") && line.find(" | join at ") != std::string::npos;
    });
  }

  // Whether the relay has said that `device` is online.
  bool RelaySaysOnline(const std::string& device) const {
    return ReadText(dir_ / "relay.err").find("device " + device + " online at ") != std::string::npos;
  }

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

// Started without some of its standard descriptors (`<&-`, `>&-`, `2>&-`), the host's own files never take their
// numbers: the lock keeps the host's process id for a second host to name, no note lands in a lock file, no lock
// file is read as console input, and the host hosts until a signal stops it.
TEST_F(HostRobustnessTest, ClosedStandardDescriptorsAreNeverTakenByTheHostsFiles) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {.name = "input", .closed = {STDIN_FILENO}},
      {.name = "output", .closed = {STDOUT_FILENO}},
      {.name = "errors", .closed = {STDERR_FILENO}},
      {.name = "all three", .closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
  };
  const std::string relay = StartRelay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A data directory of its own: its runtime is unpacked anew, with the note about that on standard error.
    data_ = dir_ / c.name;
    transcript_.clear();
    const std::string profile = AddProfile(c.name);
    const std::string device = DeviceId();
    StartHost(profile, relay, {}, "/dev/null", c.closed);
    const std::string pid = std::to_string(host_->Pid());
    // Hosting: online at the relay, with a server that has made its data file.
    const fs::path dataFile = data_ / "profiles" / (profile + ".data");
    ASSERT_TRUE(WaitUntil([&] { return RelaySaysOnline(device) && fs::exists(dataFile); }, kStepTimeout))
        << Transcript();
    const auto server = DemoServerChildOf(host_->Pid());
    ASSERT_TRUE(server) << Transcript();
    EXPECT_EQ(ReadText(data_ / "hosting.lock"), pid + "\n" + profile + "\n");  // the holder and what it hosts
    EXPECT_EQ(ReadText(data_ / "runtime.lock"), "");
    ChildProcess second(bin_ / "quorvel-host", {"--data-dir", data_.string(), "host", profile, "--relay", relay},
                        dir_ / "second.err");
    const auto refused = second.WaitForExit(kStepTimeout);
    ASSERT_TRUE(refused && WIFEXITED(*refused));
    EXPECT_EQ(WEXITSTATUS(*refused), 1);
    EXPECT_NE(ReadText(dir_ / "second.err").find("already hosted by process " + pid), std::string::npos)
        << ReadText(dir_ / "second.err");

    host_->Signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << Transcript();
    EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(*server); }));
    EXPECT_EQ(Transcript().find("> " + pid), std::string::npos) << Transcript();
  }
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

// Standard output a pipe that stays open but is not read (a paused pager, Ctrl-S, a stuck log shipper) while the
// server talks much: SIGTERM still tells the server to shut down, it saves, and the host ends within its time
// limits, with plain lines and with JSON lines. A reader that comes back is told how many lines it missed, and
// then reads the newest ones.
TEST_F(HostRobustnessTest, AStalledOutputNeverHoldsUpTheStop) {
  struct Case {
    const char* name;
    bool json;
    bool readAgain;            // the pipe is read again once the server has ended
    std::string_view stopped;  // how the last lines say that the server has stopped
  };
  const Case cases[] = {
      {.name = "plain, read again", .json = false, .readAgain = true, .stopped = "server stopped"},
      {.name = "JSON, read again", .json = true, .readAgain = true, .stopped = R"("kind":"ServerStopped")"},
      {.name = "plain, never read again", .json = false, .readAgain = false, .stopped = {}},
      {.name = "JSON, never read again", .json = true, .readAgain = false, .stopped = {}},
  };
  constexpr auto kStopTimeout = 10s;   // the fixture's --stop-timeout
  constexpr auto kOutputTimeout = 1s;  // --output-timeout when the pipe is never read again
  // Each is answered with two console lines (its echo and the demo server's answer): far more than the pipe and
  // the host's queue hold.
  const std::string commands = Repeated("help\n", 20'000);
  const std::string relay = StartRelay();
  const std::string profile = AddProfile("Stalled");
  const fs::path dataFile = data_ / "profiles" / (profile + ".data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript_.clear();
    json_ = c.json;
    StartHost(profile, relay, {"--output-timeout", c.readAgain ? "60" : "1"}, kInputPipe);
    ASSERT_TRUE(WaitForRunningOnline()) << Transcript();
    const auto server = DemoServerChildOf(host_->Pid());
    ASSERT_TRUE(server) << Transcript();
    const ino_t started = InodeOf(dataFile);
    // From here on nobody reads.
    EXPECT_TRUE(host_->Feed(commands, Clock::now() + kStepTimeout)) << "the host stopped taking console input";
    ASSERT_TRUE(WaitUntil([&] { return host_->UnreadOutputBytes() >= kStalledBytes; })) << Transcript();

    host_->Signal(SIGTERM);
    const auto signalled = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(*server); }, kStopTimeout + 5s)) << Transcript();
    EXPECT_NE(InodeOf(dataFile), started) << "the server ended without its save";
    if (c.readAgain) {
      ReadFor(kStepTimeout);  // to the end of the output: the host ends once its last lines are taken
      const auto status = host_->WaitForExit(kStepTimeout);
      ASSERT_TRUE(status && WIFEXITED(*status)) << Transcript();
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      const auto note = transcript_.find(" lines not shown");
      ASSERT_NE(note, std::string::npos) << Transcript();
      EXPECT_NE(transcript_.find(c.stopped, note), std::string::npos) << Transcript();
    } else {
      const auto status = host_->WaitForExit(kStepTimeout);
      ASSERT_TRUE(status && WIFEXITED(*status)) << Transcript();
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      EXPECT_LT(Clock::now() - signalled, kStopTimeout + kOutputTimeout + 5s);
    }
  }
}

// A server that ignores the shutdown command and talks without end, and an output nobody reads: the first signal
// still sends the shutdown command, and the second ends the server at once.
TEST_F(HostRobustnessTest, ASecondSignalEndsTheServerAtOnceWhileTheOutputIsStalled) {
  const fs::path received = dir_ / "received.txt";
  const fs::path runtime = ScriptRuntime(dir_ / "chatty",
                                         "#!/bin/sh\ntrap '' TERM INT HUP\n"
                                         "echo '@@quorvel:{\"kind\":\"ready\",\"text\":\"chatty\",\"numberB\":1}'\n"
                                         "while read -r line; do\n"
                                         "  echo \"$line\" >> '" +
                                             received.string() +
                                             "'\n"
                                             "  if [ \"$line\" = chatter ]; then yes chatter & fi\n"
                                             "done\n");
  StartHost(AddProfile("Chatty"), StartRelay(), {"--runtime-dir", runtime.string(), "--stop-timeout", "300"},
            kInputPipe);
  ASSERT_TRUE(WaitForSnapshot([](const Json& s) { return s["server"]["kind"] == "ServerRunning"; })) << Transcript();
  // From here on nobody reads.
  ASSERT_TRUE(host_->Feed("chatter\n", Clock::now() + kStepTimeout));
  ASSERT_TRUE(WaitUntil([&] { return host_->UnreadOutputBytes() >= kStalledBytes; })) << Transcript();
  host_->Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(received).find("shutdown") != std::string::npos; }))
      << "the stop did not reach the server";
  host_->Signal(SIGTERM);
  const auto status = host_->WaitForExit(kStepTimeout);
  ASSERT_TRUE(status && WIFEXITED(*status)) << Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// What the server wrote before its ready line is printed before the running state, and what it wrote after it,
// after: the console and the states keep the server's order, though the three lines come in one write.
TEST_F(HostRobustnessTest, ConsoleLinesComeBeforeTheStateThatFollowsThem) {
  const fs::path runtime = ScriptRuntime(
      dir_ / "ordered",
      "#!/bin/sh\nprintf 'before\\n@@quorvel:{\"kind\":\"ready\",\"text\":\"ordered\",\"numberB\":1}\\nafter\\n'\n"
      "while read line; do [ \"$line\" = shutdown ] && exit 0; done\n");
  StartHost(AddProfile("Ordered"), StartRelay(), {"--runtime-dir", runtime.string()});
  ASSERT_TRUE(WaitForOutput(R"({"console":"after"})")) << Transcript();
  const auto before = transcript_.find(R"({"console":"before"})");
  const auto running = transcript_.find(R"("kind":"ServerRunning")");
  const auto after = transcript_.find(R"({"console":"after"})");
  ASSERT_NE(before, std::string::npos) << Transcript();
  ASSERT_NE(running, std::string::npos) << Transcript();
  EXPECT_LT(before, running) << Transcript();
  EXPECT_LT(running, after) << Transcript();
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
}

// A server whose tree has one of everything: a wrapper script that does not exec it, a child of the wrapper's in its
// process group, a helper that left for a session of its own (setsid) with a child of its own, and the demo server
// with a grandchild that holds the output pipes. Each part says its pid on the console.
fs::path TreeRuntime(const fs::path& directory, const std::string& serverSwitches) {
  return ScriptRuntime(directory,
                       "#!/bin/sh\n"
                       "sleep 300 & echo \"pid $!\"\n"
                       "setsid sh -c 'sleep 300 & echo \"pid $!\"; wait' & echo \"pid $!\"\n\"" +
                           (BinDirectory() / "quorvel-demo-server").string() +
                           "\" \"$@\" --test-grandchild-seconds 300 " + serverSwitches + "\n");
}

// However a session ends, nothing that its server started outlives it: after a kill -9 of the host, a normal
// end, a give-up and a stop that needed a kill, every process of the server's tree is gone.
TEST_F(HostRobustnessTest, NoDescendantOfTheServerOutlivesTheSession) {
  struct Case {
    const char* name;
    std::string serverSwitches;
    std::vector<std::string> hostOptions;
    int signal;                     // sent to the host once the tree stands; 0 for none
    std::optional<int> exitStatus;  // of the host; none when it is killed
  };
  const Case cases[] = {
      {.name = "the host killed outright",
       .serverSwitches = "",
       .hostOptions = {},
       .signal = SIGKILL,
       .exitStatus = std::nullopt},
      {.name = "a normal end", .serverSwitches = "", .hostOptions = {}, .signal = SIGTERM, .exitStatus = 0},
      {.name = "a give-up",
       .serverSwitches = "--test-exit-code 3 --test-exit-after-ms 1500",
       .hostOptions = {},
       .signal = 0,
       .exitStatus = 1},
      {.name = "a stop that needed a kill",
       .serverSwitches = "--test-ignore-shutdown",
       .hostOptions = {"--stop-timeout", "1"},
       .signal = SIGTERM,
       .exitStatus = 0},
  };
  const std::string relay = StartRelay();
  ChildProcess setting(BinDirectory() / "quorvel-host",
                       {"--data-dir", data_.string(), "settings", "set", "autoRestart", "false"}, dir_ / "set.err");
  ASSERT_TRUE(setting.WaitForExit(kStepTimeout));
  static const std::regex said(R"("console":"pid (\d+)\"|process (\d+) holds the output pipes)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript_.clear();
    const fs::path runtime = TreeRuntime(dir_ / c.name, c.serverSwitches);
    std::vector<std::string> options{"--runtime-dir", runtime.string()};
    options.insert(options.end(), c.hostOptions.begin(), c.hostOptions.end());
    StartHost(AddProfile(c.name), relay, options);
    // The four parts beside the wrapper and the server, each of which said its pid.
    std::vector<pid_t> tree;
    for (const auto deadline = Clock::now() + kStepTimeout; tree.size() < 4;) {
      const auto line = host_->ReadLine(deadline);
      ASSERT_TRUE(line) << Transcript();
      transcript_ += *line + "\n";
      if (std::smatch match; std::regex_search(*line, match, said)) {
        tree.push_back(std::stoi(match[1].matched ? match[1] : match[2]));
      }
    }
    if (const auto server = DemoServerChildOf(host_->Pid())) tree.push_back(*server);
    if (c.signal != 0) host_->Signal(c.signal);
    if (c.exitStatus) {
      EXPECT_EQ(HostExit(), *c.exitStatus) << Transcript();
    }
    for (pid_t pid : tree) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(pid); }, 10s)) << "process " << pid << " outlived the session";
    }
  }
}

// A signal while the runtime is unpacked stops the unpacking, leaves nothing half-made and starts nothing.
TEST_F(HostRobustnessTest, ASignalDuringUnpackingStartsNothing) {
  std::vector<core::testing::ZipEntry> entries{
      {"runtime-manifest.json", R"({"runtimeDirectory": ".", "appFile": "a", "executable": "a", "extraPath": "."})"}};
  for (int i = 0; i < 30'000; ++i) entries.push_back({"files/" + std::to_string(i) + ".txt", std::string(64, 'x')});
  const fs::path bundle = dir_ / "big.zip";
  core::testing::WriteZip(bundle, entries);
  StartHost(AddProfile("Big"), StartRelay(), {"--bundle", bundle.string()});
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadText(dir_ / "host.err").find("unpacking the runtime: ") != std::string::npos; }, kStepTimeout));
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
  EXPECT_NE(ReadText(dir_ / "host.err").find("stopped (signal SIGTERM)"), std::string::npos) << Transcript();
  EXPECT_FALSE(fs::exists(data_ / "runtime")) << Transcript();
  EXPECT_EQ(Transcript().find("ServerStarting"), std::string::npos) << Transcript();
}

// A signal while one large entry is unpacked ends its copy at once, instead of after the rest of the entry.
TEST_F(HostRobustnessTest, ASignalDuringOneLargeEntryEndsItsCopyAtOnce) {
  constexpr std::size_t kLarge = 128 * 1024 * 1024;  // of zeros: a small archive that unpacks to much
  const fs::path bundle = dir_ / "large.zip";
  core::testing::WriteZip(bundle,
                          {{"runtime-manifest.json", R"({"runtimeDirectory": ".", "appFile": "a", "executable": "a"})"},
                           {"large.bin", std::string(kLarge, '\0')}});
  StartHost(AddProfile("Large"), StartRelay(), {"--bundle", bundle.string()});
  const fs::path large = data_ / "runtime" / "large.bin";
  int watched = -1;
  // Spins rather than sleeps: the entry is written within a fraction of a second.
  for (const auto deadline = Clock::now() + kStepTimeout; watched < 0 && Clock::now() < deadline;) {
    if ((watched = ::open(large.c_str(), O_RDONLY | O_CLOEXEC)) < 0) std::this_thread::yield();
  }
  ASSERT_GE(watched, 0) << Transcript();
  host_->Signal(SIGTERM);
  const auto status = host_->WaitForExit(kStepTimeout);
  // The file is gone from the directory; its descriptor still tells how far the copy went.
  struct stat info {};
  ASSERT_EQ(::fstat(watched, &info), 0);
  ::close(watched);
  ASSERT_TRUE(status && WIFEXITED(*status)) << Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << Transcript();
  EXPECT_LT(static_cast<std::size_t>(info.st_size), kLarge / 2) << "the copy went on after the signal";
  EXPECT_NE(ReadText(dir_ / "host.err").find("stopped (signal SIGTERM)"), std::string::npos) << Transcript();
  EXPECT_FALSE(fs::exists(data_ / "runtime")) << Transcript();
}

// A link planted where the host makes a file of the server's (the ban list) is not followed: its target outside the
// data directory is never created, and the host says why it does not start.
TEST_F(HostRobustnessTest, ALinkPlantedInTheDataDirectoryIsNotFollowed) {
  const std::string profile = AddProfile("Planted");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(data_ / "server" / "config");
  fs::create_symlink(outside / "banlist.txt", data_ / "server" / "config" / "banlist.txt");
  StartHost(profile, StartRelay());
  EXPECT_EQ(HostExit(), 1) << Transcript();
  EXPECT_NE(ReadText(dir_ / "host.err")
                .find("will not create the file through the symbolic link there, which points "
                      "to " +
                      (outside / "banlist.txt").string()),
            std::string::npos)
      << Transcript();
  EXPECT_FALSE(fs::exists(outside / "banlist.txt"));
  EXPECT_EQ(Transcript().find("ServerRunning"), std::string::npos) << Transcript();
}

// What the host says when its standard input is plainly not text, and what it says about a line it does not send.
constexpr std::string_view kNotTextNote = "standard input is not text";
constexpr std::string_view kLongLineNote = "a line longer than 4096 bytes was not sent to the server";
// The demo server's answer to `help`: the command reached it.
constexpr std::string_view kHelpAnswer = "commands: list, say TEXT";

std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Standard input that is /dev/zero: one note, then console input is over; the host's memory stays bounded, it
// spends no core on reading, and a signal stops it as ever.
TEST_F(HostRobustnessTest, InputThatIsNotTextEndsConsoleInputWithOneNoteAndSpendsNoCore) {
  const pid_t server = HostOnline({}, "/dev/zero");
  ASSERT_GT(server, 0) << Transcript();
  ASSERT_TRUE(WaitForOutput(kNotTextNote)) << Transcript();
  const long before = ResidentKiB(host_->Pid());
  const auto cpuBefore = CpuTime(host_->Pid());
  std::this_thread::sleep_for(1s);  // the span the reading would spend a core over
  EXPECT_LT(CpuTime(host_->Pid()) - cpuBefore, 300ms);
  const long after = ResidentKiB(host_->Pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB, then " << after << " KiB";
  host_->Signal(SIGINT);
  EXPECT_EQ(HostExit(), 0) << Transcript();
  EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(server); }));
  EXPECT_EQ(CountOf(Transcript(), kNotTextNote), 1u) << Transcript();
  EXPECT_EQ(CountOf(Transcript(), kLongLineNote), 0u) << Transcript();
}

// Input fed to a running server: a line over the limit is dropped with one note and the next command still
// reaches the server; input that turns out not to be text ends console input, and what follows it is not sent.
TEST_F(HostRobustnessTest, LongLinesAreDroppedAndInputThatIsNotTextEndsTheConsole) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string_view> notes;  // each said once
    int helpsSent;                        // how many `help` commands went to the server
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {.name = "a line over the limit, then a command",
       .input = std::string(5000, 'x') + "\nhelp\n",
       .notes = {kLongLineNote},
       .helpsSent = 1},
      {.name = "a command, a NUL byte, a command",
       .input = "help\n" + nul + "help\n",
       .notes = {kNotTextNote},
       .helpsSent = 1},
      {.name = "a megabyte without a line end, then a command",
       .input = std::string(1024 * 1024 + 1, 'x') + "\nhelp\n",
       .notes = {kLongLineNote, kNotTextNote},
       .helpsSent = 0},
  };
  const std::string relay = StartRelay();
  const std::string profile = AddProfile("Typed at");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript_.clear();
    StartHost(profile, relay, {}, kInputPipe);
    ASSERT_TRUE(WaitForSnapshot(RunningOnline)) << Transcript();
    ASSERT_TRUE(host_->Feed(c.input, Clock::now() + kStepTimeout));
    ASSERT_TRUE(WaitForOutput(c.notes.back())) << Transcript();
    if (c.helpsSent > 0) {
      ASSERT_TRUE(WaitForOutput(kHelpAnswer)) << Transcript();
    }
    host_->Signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << Transcript();
    for (std::string_view note : c.notes) EXPECT_EQ(CountOf(Transcript(), note), 1u) << note << "\n" << Transcript();
    EXPECT_EQ(CountOf(Transcript(), "{\"console\":\"> help\"}"), static_cast<std::size_t>(c.helpsSent)) << Transcript();
  }
}

}  // namespace
}  // namespace quorvel::e2e
