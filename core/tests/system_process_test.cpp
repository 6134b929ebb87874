// The child-process facility on real processes: argument vector, environment, pipes, exit codes, kills.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "quorvel/core/session/line_splitter.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using namespace std::chrono_literals;
using testing::LineLog;
using testing::ProcessIsGone;
using testing::TemporaryDirectory;
using testing::WaitUntil;

// Runs `spec` to its end and returns its lines and exit code.
struct Finished {
  std::vector<std::string> lines;
  int exitCode;
};
Finished RunToEnd(const ProcessStartSpec& spec, SystemProcessOptions options = {}) {
  SystemProcessLauncher launcher(options);
  LineLog log;  // before the process, which its readers write to until it is gone
  testing::IoThread io;
  auto process = launcher.Start(spec, io.Executor());
  auto subscription = process->SubscribeOutputLine([&](const std::string& line) { log.Add(line); });
  const auto completion = process->Completion();
  EXPECT_EQ(completion.wait_for(30s), std::future_status::ready);
  return {log.Lines(), completion.get()};
}

ProcessStartSpec Shell(const std::string& script, std::vector<std::string> extra = {}) {
  ProcessStartSpec spec{"/bin/sh", {"-c", script, "sh"}, "/", {}};
  spec.arguments.insert(spec.arguments.end(), extra.begin(), extra.end());
  return spec;
}

TEST(SystemProcess, ArgumentsReachTheChildUnchangedAndOneEach) {
  const std::vector<std::string> arguments{"two words", "\"quoted\" 'single'", "$HOME;`id`|*", "", "-x"};
  const auto result = RunToEnd(Shell(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)", arguments));
  std::vector<std::string> expected;
  for (const auto& a : arguments) expected.push_back("[" + a + "]");
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.exitCode, 0);
}

TEST(SystemProcess, EnvironmentIsInheritedPlusTheSpecsVariablesInTheWorkingDirectory) {
  TemporaryDirectory directory;
  ::setenv("QUORVEL_TEST_INHERITED", "kept", 1);
  ::setenv("QUORVEL_TEST_REPLACED", "old", 1);
  auto spec = Shell(R"(echo "$QUORVEL_TEST_INHERITED|$QUORVEL_TEST_REPLACED|$QUORVEL_TEST_ADDED"; pwd)");
  spec.environment = {{"QUORVEL_TEST_REPLACED", "new"}, {"QUORVEL_TEST_ADDED", "a=b c"}};
  spec.workingDirectory = directory.Path().string();
  const auto result = RunToEnd(spec);
  ::unsetenv("QUORVEL_TEST_INHERITED");
  ::unsetenv("QUORVEL_TEST_REPLACED");
  ASSERT_EQ(result.lines.size(), 2u);
  EXPECT_EQ(result.lines[0], "kept|new|a=b c");
  EXPECT_EQ(std::filesystem::canonical(result.lines[1]), std::filesystem::canonical(directory.Path()));
}

TEST(SystemProcess, StartErrorsAreTheSystemsOwn) {
  SystemProcessLauncher launcher;
  testing::IoThread io;
  TemporaryDirectory directory;
  testing::WriteText(directory / "not-executable", "#!/bin/sh\n");
  std::filesystem::permissions(directory / "not-executable", std::filesystem::perms::owner_read);
  struct Case {
    ProcessStartSpec spec;
    int error;
  };
  const Case cases[] = {
      {{"/nonexistent/launcher", {}, "/", {}}, ENOENT},
      {{"/bin/sh", {}, "/nonexistent/directory", {}}, ENOENT},
      {{(directory / "not-executable").string(), {}, "/", {}}, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.ToString());
    try {
      launcher.Start(c.spec, io.Executor());
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
  }
  EXPECT_THROW(launcher.Start({"/bin/sh", {std::string("a\0b", 3)}, "/", {}}, io.Executor()), std::invalid_argument);
  EXPECT_THROW(launcher.Start({"/bin/sh", {}, "/", {{"A=B", "c"}}}, io.Executor()), std::invalid_argument);
}

// Both ways of noticing the end: a pidfd, and SIGCHLD with waitpid (kernels before 5.3).
class ExitNoticeTest : public ::testing::TestWithParam<ExitNotice> {};

TEST_P(ExitNoticeTest, BothStreamsAndALastLineWithoutBreakArriveBeforeTheExitCode) {
  const auto result = RunToEnd(Shell("echo out; echo err >&2; printf last; exit 5"), {.exitNotice = GetParam()});
  EXPECT_EQ(result.exitCode, 5);
  // The two streams are read independently, so only the order within one stream is fixed.
  auto lines = result.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err", "last", "out"}));
}

INSTANTIATE_TEST_SUITE_P(SystemProcess, ExitNoticeTest, ::testing::Values(ExitNotice::Pidfd, ExitNotice::ChildSignal),
                         [](const auto& info) { return info.param == ExitNotice::Pidfd ? "Pidfd" : "ChildSignal"; });

// Reading starts with the first subscription: output of a child that is already gone by then still reaches
// that subscriber, before the exit code.
TEST(SystemProcess, TheFirstSubscriberGetsOutputPrintedBeforeItSubscribed) {
  SystemProcessLauncher launcher;
  LineLog log;
  testing::IoThread io;
  auto process = launcher.StartProcess(Shell("echo early; exit 7"), io.Executor());
  // Reaped: the exit watcher has seen it go.
  ASSERT_TRUE(WaitUntil([&] { return ::kill(process->Pid(), 0) != 0; }));
  auto subscription = process->SubscribeOutputLine([&](const std::string& line) { log.Add(line); });
  ASSERT_EQ(process->Completion().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"early"});
  EXPECT_EQ(process->Completion().get(), 7);
}

TEST(SystemProcess, OddOutputIsDeliveredBoundedAndAsUtf8) {
  // Invalid UTF-8, a megabyte line, then a megabyte without any line break.
  const auto result = RunToEnd(Shell(
      R"(printf 'bad \377 byte\n'; head -c 1000000 /dev/zero | tr '\0' a; echo; head -c 1000000 /dev/zero | tr '\0' b)"));
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines[0], "bad \xef\xbf\xbd byte");
  std::size_t as = 0;
  std::size_t bs = 0;
  for (std::size_t i = 1; i < result.lines.size(); ++i) {
    EXPECT_LE(result.lines[i].size(), LineSplitter::kMaxLineBytes);
    as += std::count(result.lines[i].begin(), result.lines[i].end(), 'a');
    bs += std::count(result.lines[i].begin(), result.lines[i].end(), 'b');
  }
  EXPECT_EQ(as, 1'000'000u);
  EXPECT_EQ(bs, 1'000'000u);
}

TEST(SystemProcess, CommandsGoToStandardInputAndWritesToAGoneChildAreHarmless) {
  SystemProcessLauncher launcher;
  LineLog log;
  testing::IoThread io;
  auto process = launcher.Start(Shell("read line; echo \"got $line\"; exit 0"), io.Executor());
  auto subscription = process->SubscribeOutputLine([&](const std::string& line) { log.Add(line); });
  process->WriteLine("héllo there");
  ASSERT_EQ(process->Completion().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(process->Completion().get(), 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"got héllo there"});
  for (int i = 0; i < 3; ++i) process->WriteLine("anyone?");  // no SIGPIPE, no error
  process->Kill();                                            // nor here
}

TEST(SystemProcess, ASecondSubscriberSeesOnlyLaterLines) {
  SystemProcessLauncher launcher;
  LineLog first;
  LineLog second;
  testing::IoThread io;
  auto process = launcher.Start(Shell("echo one; read go; echo two"), io.Executor());
  auto a = process->SubscribeOutputLine([&](const std::string& line) { first.Add(line); });
  ASSERT_TRUE(WaitUntil([&] { return first.Contains("one"); }));
  auto b = process->SubscribeOutputLine([&](const std::string& line) { second.Add(line); });
  process->WriteLine("go");
  ASSERT_EQ(process->Completion().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.Lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second.Lines(), std::vector<std::string>{"two"});
}

// The demo server's grandchild keeps both output pipes open long after the server has ended.
class DemoGrandchildTest : public ::testing::Test {
 protected:
  // Starts the demo server with a grandchild that holds the pipes for a minute; returns the grandchild's pid.
  pid_t StartWithGrandchild(const std::vector<std::string>& switches) {
    std::vector<std::string> all{"--test-grandchild-seconds", "60"};
    all.insert(all.end(), switches.begin(), switches.end());
    process =
        launcher.StartProcess(testing::DemoServerSpec(files.Path(), testing::FreeLoopbackPort(), all), io.Executor());
    subscription = process->SubscribeOutputLine([this](const std::string& line) { log.Add(line); });
    pid_t grandchild = -1;
    EXPECT_TRUE(WaitUntil([&] {
      static const std::regex pattern("process (\\d+) holds the output pipes");
      for (const auto& line : log.Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, pattern)) grandchild = std::stoi(match[1]);
      }
      return grandchild > 0;
    }));
    return grandchild;
  }
  void TearDown() override {
    if (process) process->Kill();
  }

  // In this order: the subscription goes first, then the process (whose disposal waits for its readers), and
  // only then the log the readers write to.
  TemporaryDirectory files;
  SystemProcessLauncher launcher;
  LineLog log;
  testing::IoThread io;
  std::unique_ptr<SystemServerProcess> process;
  EventSubscription subscription;
};

// The grandchild holds the output pipes, but the server's end is the end of its whole tree: by the time the exit
// code is published, the grandchild is gone.
TEST_F(DemoGrandchildTest, TheServersOwnEndEndsItsGrandchild) {
  const pid_t grandchild = StartWithGrandchild({"--test-exit-code", "4", "--test-exit-after-ms", "100"});
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(process->Completion().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(process->Completion().get(), 4);
  EXPECT_TRUE(ProcessIsGone(grandchild));
}

TEST_F(DemoGrandchildTest, KillEndsTheWholeTree) {
  const pid_t grandchild = StartWithGrandchild({});
  ASSERT_GT(grandchild, 0);
  const pid_t server = process->Pid();
  process->Kill();
  ASSERT_EQ(process->Completion().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(process->Completion().get(), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(server) && ProcessIsGone(grandchild); }));
}

// A server whose tree has one of everything: a child in its process group, a helper that left for a session of
// its own (setsid) with a child of that helper's own. Each prints its pid.
const std::string kTreeScript =
    "sleep 300 & echo \"pid $!\"\n"
    "setsid sh -c 'sleep 300 & echo \"pid $!\"; wait' & echo \"pid $!\"\n";

std::vector<pid_t> PrintedPids(const LineLog& log) {
  std::vector<pid_t> pids;
  for (const auto& line : log.Lines()) {
    if (line.rfind("pid ", 0) == 0) pids.push_back(std::stoi(line.substr(4)));
  }
  return pids;
}

// However the server ends, its whole tree ends with it, and has ended by the time the exit code is published:
// after the server's own exit, a kill, the end of its handle and the end of its launcher (as when the host ends);
// with the reaper program, and with the forked copy of this process that stands in where the program is missing.
class ProcessTreeTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessTreeTest, EndsWithTheServerHoweverItEnds) {
  const std::optional<std::filesystem::path> program = FindReaperProgram();
  ASSERT_TRUE(program) << "no quorvel-reaper beside the test program";
  const SystemProcessOptions options{.reaper = GetParam() ? program : std::nullopt};
  struct Case {
    const char* name;
    const char* rest;  // what the server does after starting its tree
    std::function<void(std::unique_ptr<SystemProcessLauncher>&, std::unique_ptr<SystemServerProcess>&)> end;
    int exitCode;
  };
  const Case cases[] = {
      {.name = "its own exit",
       .rest = "read line; exit 3",
       .end = [](auto&, auto& process) { process->WriteLine("go"); },
       .exitCode = 3},
      {.name = "a kill",
       .rest = "read line",
       .end = [](auto&, auto& process) { process->Kill(); },
       .exitCode = 128 + SIGKILL},
      // Not reading its input, whose end comes with the handle's.
      {.name = "the end of its handle",
       .rest = "exec sleep 300",
       .end = [](auto&, auto& process) { process.reset(); },
       .exitCode = 128 + SIGKILL},
      {.name = "the end of its launcher",
       .rest = "exec sleep 300",
       .end = [](auto& launcher, auto&) { launcher.reset(); },
       .exitCode = 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineLog log;
    testing::IoThread io;
    auto launcher = std::make_unique<SystemProcessLauncher>(options);
    auto process = launcher->StartProcess(Shell(kTreeScript + c.rest), io.Executor());
    const pid_t server = process->Pid();
    auto subscription = process->SubscribeOutputLine([&](const std::string& line) { log.Add(line); });
    const auto completion = process->Completion();
    ASSERT_TRUE(WaitUntil([&] { return PrintedPids(log).size() == 3; })) << ::testing::PrintToString(log.Lines());
    c.end(launcher, process);
    ASSERT_EQ(completion.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(completion.get(), c.exitCode);
    EXPECT_TRUE(ProcessIsGone(server));
    for (pid_t pid : PrintedPids(log)) EXPECT_TRUE(ProcessIsGone(pid)) << "process " << pid << " outlived the server";
    subscription.Reset();
  }
}

INSTANTIATE_TEST_SUITE_P(ProcessTree, ProcessTreeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReaperProgram" : "ForkedReaper"; });

}  // namespace
}  // namespace quorvel::core
