// Runs the real launcher as a child process against a temporary runtime root that holds a stand-in
// host resolver, and checks every exit status, message and what the resolver receives.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// One finished run of the launcher, with the two output streams kept apart so that a test can tell
// the launcher's own messages on standard error from the resolver's line on standard output. A
// status of -1 means the child did not exit by itself, for example because a signal ended it; no
// exit status can equal it.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts `program` with `argv` (argv[0] included) in `cwd` with `env` added to the inherited environment and the
// standard descriptors in `closed` closed (as `<&-`, `>&-`, `2>&-` leave them), collects both output streams until
// they close, and returns the exit status.
RunResult RunLauncher(const std::vector<std::string>& argv, const fs::path& cwd = fs::current_path(),
                      const std::map<std::string, std::string>& env = {}, const std::vector<int>& closed = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipes take over descriptors 1 and 2 first, and the requested closings come after. With
    // `closed` = {1} the pipe's last copy in the child goes away, so the parent reads end of file
    // at once and `out` stays empty.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]), close(outPipe[1]), close(errPipe[0]), close(errPipe[1]);
    for (int fd : closed) close(fd);
    // 126 and 127 lie outside the launcher's own statuses 0 to 6, so a failed setup cannot pass
    // for a launcher result. The directory changes before execv, so relative arguments resolve
    // against `cwd`.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The program path and argv[0] are independent here: the launcher sees whatever name the
    // caller chose, which the usage test relies on.
    execv(LAUNCHER_PATH, args.data());
    _exit(127);
  }
  // The parent must give up its write ends; while it held them, read would never report end of
  // file and the loop below would wait for its timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Both pipes are watched together, because a child blocked on one full pipe would never close
    // the other. The 10 seconds limit each wait, not the whole run; on timeout or error the loop
    // ends with what was collected so far.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // Any event leads to a read, a hang-up included, so buffered output is drained before the 0
      // that marks the end. A finished entry gets descriptor -1, which poll ignores.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file that cannot be opened reads as an empty string. For a missing record this gives an empty
// map, and `at` on it then throws, which fails the test.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Gives each test its own temporary tree: an empty `runtime` root, an application file and the
// path for the resolver's record. No resolver is installed at first, so a test that needs one
// calls InstallResolver before Launch.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The launcher passes on realpath results, so the expected paths must be free of symbolic
    // links too; a linked temporary directory would otherwise break the comparisons.
    dir_ = fs::canonical(pattern);
    root_ = dir_ / "runtime";
    fs::create_directories(root_);
    app_ = dir_ / "app" / "server.dll";
    WriteFile(app_, "not really managed code");
    record_ = dir_ / "record.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Fxr() const { return root_ / "host" / "fxr"; }

  // `version` is just a directory name, so a hidden one such as ".hidden" works as well.
  // Installing the same version again replaces its library.
  void InstallResolver(const std::string& version, const char* library = FAKE_HOSTFXR_PATH) {
    fs::create_directories(Fxr() / version);
    fs::copy_file(library, Fxr() / version / "libhostfxr.so", fs::copy_options::overwrite_existing);
  }

  // Runs the launcher with the stand-in resolver's record file and status set, and the standard descriptors in
  // `closed` closed.
  RunResult Launch(const std::vector<std::string>& args, int resolverStatus = 0, const std::vector<int>& closed = {}) {
    std::vector<std::string> argv{"launcher"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunLauncher(argv, dir_,
                       {{"QUORVEL_FAKE_HOSTFXR_RECORD", record_.string()},
                        {"QUORVEL_FAKE_HOSTFXR_STATUS", std::to_string(resolverStatus)}},
                       closed);
  }

  // The stand-in's record as name -> value.
  std::map<std::string, std::string> Record() const {
    std::map<std::string, std::string> items;
    std::istringstream lines(ReadFile(record_));
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value may contain more of them: "argv[1]=a=b" gives "a=b"
      // under "argv[1]".
      const auto eq = line.find('=');
      items[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return items;
  }

  fs::path dir_, root_, app_, record_;
};

TEST_F(LauncherTest, NoOrOneArgumentPrintsUsageWithTheInvokedNameAndExits2) {
  for (const auto& argv :
       {std::vector<std::string>{"./my-launcher"}, std::vector<std::string>{"./my-launcher", root_.string()}}) {
    // Calls RunLauncher directly because Launch fixes argv[0] as "launcher", while this test needs
    // its own name in the message.
    const RunResult r = RunLauncher(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: ./my-launcher <dotnet-root> <app.dll> [args...]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LauncherTest, MissingRootExits3NamingTheRootAsGiven) {
  const RunResult r = Launch({"no/such/root", app_.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "dotnet root not found: no/such/root\n");
}

TEST_F(LauncherTest, RootTooLongForAPathBufferExits3) {
  // 5002 characters, more than the 4096-byte buffer holds. realpath refuses the path, while the
  // message still repeats the argument uncut.
  const std::string tooLong = "./" + std::string(5000, 'r');
  const RunResult r = Launch({tooLong, app_.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "dotnet root not found: " + tooLong + "\n");
}

TEST_F(LauncherTest, MissingAppExits3NamingTheAppAsGiven) {
  InstallResolver("8.0.0");
  const RunResult r = Launch({root_.string(), "app/missing.dll"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "app not found: app/missing.dll\n");
}

TEST_F(LauncherTest, MissingFxrDirectoryExits4NamingTheCanonicalRoot) {
  // Unlike the messages of status 3, this one names the resolved root, so the detour through ".."
  // must vanish from it.
  const RunResult r = Launch({"runtime/../runtime", app_.string()});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "hostfxr not found under " + root_.string() + "\n");
}

TEST_F(LauncherTest, FxrDirectoryWithOnlyHiddenEntriesExits4) {
  fs::create_directories(Fxr());
  EXPECT_EQ(Launch({root_.string(), app_.string()}).status, 4);
  // A working resolver sits in the hidden directory, so the missing record proves it was passed
  // over rather than loaded.
  InstallResolver(".hidden");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "hostfxr not found under " + root_.string() + "\n");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LauncherTest, HiddenEntryIsSkippedAndTheVersionDirectoryUsed) {
  WriteFile(Fxr() / ".partial" / "libhostfxr.so", "broken");
  InstallResolver("8.0.0");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Record().at("root"), root_.string());
}

TEST_F(LauncherTest, OnlyTheFirstListedVersionIsTried) {
  InstallResolver("7.0.0");
  InstallResolver("8.0.0");
  std::string first;
  // The launcher takes the first name readdir returns, and that order is unspecified, so the test
  // looks it up instead of assuming that the lower version comes first.
  for (const auto& entry : fs::directory_iterator(Fxr())) {  // lists in the directory's own order
    first = entry.path().filename().string();
    break;
  }
  const std::string second = first == "7.0.0" ? "8.0.0" : "7.0.0";
  // Only the first version is damaged. Had the launcher gone on to the intact one, the status
  // would be 0 and a record would exist.
  WriteFile(Fxr() / first / "libhostfxr.so", "not a library");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LauncherTest, FileThatIsNoLibraryExits5WithTheLoaderError) {
  fs::create_directories(Fxr() / "8.0.0");
  WriteFile(Fxr() / "8.0.0" / "libhostfxr.so", "plain text, not an ELF file\n");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 5);
  const std::string prefix = "dlopen failed: ";
  ASSERT_EQ(r.err.substr(0, prefix.size()), prefix);
  // Beyond the prefix and the newline at least one character of the loader's own text must be
  // present.
  EXPECT_GT(r.err.size(), prefix.size() + 1);
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
}

TEST_F(LauncherTest, VersionEntryWithoutLibraryExits5) {
  // The search accepts the directory without looking for the library inside, so the failure comes
  // from dlopen as status 5, not 4.
  fs::create_directories(Fxr() / "8.0.0");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err.rfind("dlopen failed: ", 0), 0u) << r.err;
}

TEST_F(LauncherTest, LibraryWithoutEntryPointExits6) {
  InstallResolver("8.0.0", HOSTFXR_WITHOUT_ENTRY_PATH);
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "hostfxr_main_startupinfo missing\n");
  EXPECT_EQ(r.err.size(), 33u);
}

TEST_F(LauncherTest, HandsOverHostPathRootAndAppWithoutExtraArguments) {
  InstallResolver("8.0.0");
  const RunResult r = Launch({root_.string(), app_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "stand-in resolver ran\n") << "the child's own output passes through";
  const auto record = Record();
  const std::string host = (dir_ / "app" / "server").string();
  // The launcher's argc is 3 here, and it passes on argc - 2 = 1: the host path alone, followed by
  // the null terminator.
  EXPECT_EQ(record.at("argc"), "1");
  EXPECT_EQ(record.at("argv[0]"), host);
  EXPECT_EQ(record.at("terminator"), "null");
  EXPECT_EQ(record.at("host"), host);
  EXPECT_EQ(record.at("root"), root_.string());
  EXPECT_EQ(record.at("app"), app_.string());
}

// Started without some of its standard descriptors, the launcher hands the runtime /dev/null in their place, so
// that no file the runtime opens takes their numbers and receives the server's output.
TEST_F(LauncherTest, ClosedStandardDescriptorsReachTheResolverAsTheNullDevice) {
  InstallResolver("8.0.0");
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {.name = "standard input", .closed = {0}},
      {.name = "standard output", .closed = {1}},
      {.name = "standard error", .closed = {2}},
      {.name = "all three", .closed = {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a record left by the previous case could satisfy the checks when the resolver
    // did not run.
    fs::remove(record_);
    const RunResult r = Launch({root_.string(), app_.string()}, 0, c.closed);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto record = Record();
    for (int fd = 0; fd < 3; ++fd) {
      const std::string name = "fd" + std::to_string(fd);
      ASSERT_EQ(record.count(name), 1u) << ReadFile(record_);
      const bool closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
      if (closed) {
        EXPECT_EQ(record.at(name), "/dev/null") << name;
      } else if (fd > 0) {
        EXPECT_EQ(record.at(name).rfind("pipe:", 0), 0u) << name << " " << record.at(name);
      }
    }
    EXPECT_EQ(r.out, std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end() ? "stand-in resolver ran\n" : "");
  }
}

TEST_F(LauncherTest, ExtraArgumentsFollowTheHostPathInOrder) {
  InstallResolver("8.0.0");
  const RunResult r = Launch({root_.string(), app_.string(), "--port", "7777", "two words"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto record = Record();
  // Six launcher arguments with argv[0] counted, less 2, make 4; "--port" moves from index 3 to
  // index 1.
  EXPECT_EQ(record.at("argc"), "4");
  EXPECT_EQ(record.at("argv[0]"), (dir_ / "app" / "server").string());
  EXPECT_EQ(record.at("argv[1]"), "--port");
  EXPECT_EQ(record.at("argv[2]"), "7777");
  EXPECT_EQ(record.at("argv[3]"), "two words");
  EXPECT_EQ(record.at("terminator"), "null");
}

TEST_F(LauncherTest, HostPathDropsOnlyTheLastExtensionOfTheFileName) {
  InstallResolver("8.0.0");
  // In order: a plain extension, a dot that belongs to a directory and must stay, and a double
  // extension that loses just its last part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app/server.dll", "app/server"},
      {"app.v2/server", "app.v2/server"},
      {"app/server.tar.gz", "app/server.tar"},
  };
  for (const auto& [file, host] : cases) {
    WriteFile(dir_ / file, "x");
    const RunResult r = Launch({root_.string(), (dir_ / file).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Record().at("host"), (dir_ / host).string()) << file;
    EXPECT_EQ(Record().at("argv[0]"), (dir_ / host).string()) << file;
    EXPECT_EQ(Record().at("app"), (dir_ / file).string()) << file;
  }
}

TEST_F(LauncherTest, RelativeRootAndAppAreResolvedAgainstTheWorkingDirectory) {
  InstallResolver("8.0.0");
  // "runtime/host" exists because InstallResolver created it; realpath needs each directory on the
  // way, even one that ".." leaves again.
  const RunResult r = Launch({"./runtime/host/..", "app/../app/server.dll"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Record().at("root"), root_.string());
  EXPECT_EQ(Record().at("app"), app_.string());
}

TEST_F(LauncherTest, ExitStatusIsTheResolversResult) {
  InstallResolver("8.0.0");
  // 1 and 3 are also failure statuses of the launcher itself; the empty standard error shows that
  // they came from the resolver. 255 is the largest value an exit status can carry.
  for (const int status : {0, 1, 3, 42, 255}) {
    const RunResult r = Launch({root_.string(), app_.string()}, status);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
