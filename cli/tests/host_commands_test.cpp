// quorvel-host run as a user runs it: a real process over a data directory in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

// Declared at global scope on purpose: inside the namespace it would name a different variable.
// RunMeasured hands it to posix_spawn, so the child gets this process's environment.
extern char** environ;

#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/storage/identity_store.h"
#include "quorvel/core/storage/json_file_store.h"
#include "quorvel/core/tunnel/relay_endpoint.h"
#include "script_runtime.h"
#include "session_test_support.h"
#include "temporary_directory.h"

namespace quorvel::cli {
namespace {

using core::testing::FreeLoopbackPort;
using core::testing::ReadText;
using core::testing::ScriptRuntime;
using core::testing::TemporaryDirectory;
using core::testing::WaitUntil;
using core::testing::WriteText;
using Json = nlohmann::ordered_json;

// A well-formed relay pin: 32 bytes in base64.
const std::string kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// `status` is the exit code, or -1 when the process that was waited for did not exit normally.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  long peakResidentKiB = -1;  // measured by RunMeasured only
};

// Quotes for the shell: a single quote inside closes the string, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Gives each test a data directory of its own and two ways to run the program: Run goes through a
// shell and can change the environment, RunMeasured spawns it directly. Ok and Fails add the usual
// expectations. The host helpers put a shell script in the server's place, and two files link test
// and script: the script writes `started_`, and the test creates `release_` to let it end.
class HostCommandsTest : public ::testing::Test {
 protected:
  // Runs quorvel-host with `args` after `--data-dir`, or with the environment given instead of that option.
  // Runs at the same time need tags of their own for their output files.
  Result Run(const std::vector<std::string>& args, const std::string& environment = "", bool withDataDir = true,
             const std::string& tag = "") {
    // `environment` goes in unquoted, so it can hold several assignments or options of env such as
    // `-u HOME`; callers quote the values. When it is empty, env just runs the program.
    std::string command = "env " + environment + " " + Quote(QUORVEL_HOST_PATH);
    if (withDataDir) command += " --data-dir " + Quote(data_.string());
    for (const auto& arg : args) command += " " + Quote(arg);
    // Without a tag, consecutive runs write to the same two files, which is why they are read back
    // before this returns.
    const auto out = dir_ / ("out" + tag), err = dir_ / ("err" + tag);
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    const int status = std::system(command.c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
  }

  // Runs quorvel-host with `args` after `--data-dir`, as Run does, and measures its peak resident memory.
  Result RunMeasured(const std::vector<std::string>& args) {
    // Owns the strings that `pointers` refers to, so it must not change once the pointers are
    // taken.
    std::vector<std::string> argv{QUORVEL_HOST_PATH, "--data-dir", data_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    // The argument array of posix_spawn ends with a null pointer.
    pointers.push_back(nullptr);
    const auto out = dir_ / "out-measured", err = dir_ / "err-measured";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program is spawned without a shell between, so the usage that wait4 reports belongs to
    // it and not to a shell. Its standard input is empty.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "cannot start quorvel-host");
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Linux gives ru_maxrss in KiB, the unit of `peakResidentKiB`.
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err), usage.ru_maxrss};
  }

  // Also expects an empty standard error, so a command that should succeed and still report a
  // skipped file or a replaced setting has to go through Run.
  Result Ok(const std::vector<std::string>& args) {
    Result result = Run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
  }

  // Fails with a message on standard error and nothing on standard output.
  Result Fails(const std::vector<std::string>& args) {
    Result result = Run(args);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    return result;
  }

  std::string AddProfile(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"profile", "add"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = Ok(args).out;
    // The output is the id alone: 12 characters and the newline make 13.
    EXPECT_EQ(out.size(), 13u) << out;
    return out.substr(0, out.find('\n'));
  }

  // A relay on 127.0.0.1 where nobody listens: the tunnel of a host under test stays on this machine.
  static std::string UnreachableRelay() { return "127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "#" + kPin; }

  // The arguments that host `id` with a server that writes the host's process id (its parent is the host's reaper,
  // whose parent is the host) and its arguments to `started_`, then runs `rest` of its script.
  std::vector<std::string> HostWithScriptArguments(const std::string& id, const std::string& rest = "") {
    // The script reads its grandparent from /proc: in a stat line such as "812 (name) S 807 ...",
    // the greedy `.*) ` skips the name even if it holds parentheses, `.` takes the state, and the
    // captured number is the parent, 807. `started_` then holds "807" followed by the server's
    // arguments. `rest` runs after that line is written, so a test that sees the file knows the
    // server is up.
    const auto runtime =
        ScriptRuntime(dir_ / "runtime",
                      "#!/bin/sh\nhost=$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\necho \"$host $@\" > " +
                          Quote(started_.string()) + "\n" + rest);
    return {"host", id, "--runtime-dir", runtime.string(), "--relay", UnreachableRelay()};
  }
  Result HostWithScript(const std::string& id, const std::string& rest = "", const std::string& tag = "") {
    return Run(HostWithScriptArguments(id, rest), "", true, tag);
  }

  // The rest of a server script that runs until `release_` exists (at most 30 s).
  std::string UntilReleased() const {
    // 600 rounds of 0.05 s give the 30 s. The limit matters when an assertion fails before the
    // release: the future of std::async waits for its thread on destruction, and the test would
    // hang with a server that never ends.
    return "i=0\nwhile [ ! -e " + Quote(release_.string()) + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
  }

  // Declared first because the paths below are built from it in declaration order. The fixture
  // does not create `data_`, so a test that places a file there before any command has run makes
  // the directory itself.
  TemporaryDirectory dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path profiles_ = data_ / "profiles";
  std::filesystem::path started_ = dir_ / "server-started";
  std::filesystem::path release_ = dir_ / "release-server";
};

TEST_F(HostCommandsTest, EveryCommandHasHelp) {
  for (const auto& command : std::vector<std::vector<std::string>>{{},
                                                                   {"profile"},
                                                                   {"profile", "list"},
                                                                   {"profile", "add"},
                                                                   {"profile", "delete"},
                                                                   {"profile", "show"},
                                                                   {"settings"},
                                                                   {"settings", "show"},
                                                                   {"settings", "set"},
                                                                   {"identity"}}) {
    auto args = command;
    // Added for the empty entry too, so `args[0]` below exists in each case.
    args.push_back("--help");
    const Result result = Run(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_NE(result.out.find("Usage:"), std::string::npos) << result.out;
  }
}

// Covers no command at all, a group without its subcommand, and a command that does not exist.
TEST_F(HostCommandsTest, WithoutACommandItFails) {
  EXPECT_NE(Run({}).status, 0);
  EXPECT_NE(Run({"profile"}).status, 0);
  EXPECT_NE(Run({"frobnicate"}).status, 0);
}

TEST_F(HostCommandsTest, AddedProfilesAreListedAsJsonEntries) {
  // Options are given both as numbers and as names: 3 is stored as "large" and 2 as "south", while
  // "expert" stays as it is.
  const std::string id = AddProfile(
      {"--name", "Blue Harbor", "--option-a", "3", "--option-b", "expert", "--option-c", "2", "--extra", "-seed 7"});
  // Five bytes, which the listing must report as the size of the data file.
  WriteText(data_ / "profiles" / (id + ".data"), "12345");
  const Json list = Json::parse(Ok({"profile", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  const Json& entry = list[0];
  EXPECT_EQ(entry["profile"]["id"], id);
  EXPECT_EQ(entry["profile"]["name"], "Blue Harbor");
  EXPECT_EQ(entry["profile"]["optionA"], "large");
  EXPECT_EQ(entry["profile"]["optionB"], "expert");
  EXPECT_EQ(entry["profile"]["optionC"], "south");
  EXPECT_EQ(entry["profile"]["extraArgument"], "-seed 7");
  // The listed profile equals the file's content. The JSON type keeps insertion order, so a
  // different key order would fail here as well.
  EXPECT_EQ(entry["profile"], Json::parse(ReadText(data_ / "profiles" / (id + ".json"))));
  EXPECT_EQ(entry["dataFilePath"], (data_ / "profiles" / (id + ".data")).string());
  EXPECT_EQ(entry["dataFileExists"], true);
  EXPECT_EQ(entry["dataFileSize"], 5);
}

TEST_F(HostCommandsTest, ListKeepsTheStoreOrderAndSkipsBrokenFiles) {
  const std::string first = AddProfile({"--name", "first"});
  const std::string second = AddProfile({"--name", "second"});
  WriteText(data_ / "profiles" / "broken.json", "{\"id\": ");
  // Run instead of Ok, since the note about the broken file goes to standard error while the
  // status stays 0.
  const Result listed = Run({"profile", "list", "--json"});
  EXPECT_EQ(listed.status, 0);
  const Json list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 2u);
  // The profile added last comes first.
  EXPECT_EQ(list[0]["profile"]["id"], second);
  EXPECT_EQ(list[1]["profile"]["id"], first);
  // The broken file does not vanish from view: it is named, with why.
  EXPECT_NE(listed.err.find("skipped " + (data_ / "profiles" / "broken.json").string() + ": "), std::string::npos)
      << listed.err;
  const std::string text = Run({"profile", "list"}).out;
  // The text form has the same order, compared by where each id appears.
  EXPECT_LT(text.find(second), text.find(first));
}

// Names from a profile file can hold anything; a terminal shows escape sequences as text, never runs them.
TEST_F(HostCommandsTest, ControlCharactersAreShownEscaped) {
  // Holds a sequence that sets the window title, ended by BEL, and one that clears the screen.
  const std::string id = AddProfile({"--name", "evil\x1b]0;owned\x07\x1b[2J name"});
  const std::string text = Ok({"profile", "list"}).out + Ok({"profile", "show", id}).out;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  // The printable parts stay as they are; only ESC and BEL turn into \x1b and \x07.
  EXPECT_NE(text.find("evil\\x1b]0;owned\\x07\\x1b[2J name"), std::string::npos) << text;
}

TEST_F(HostCommandsTest, AProfileWithoutANameGetsAGeneratedOne) {
  const std::string id = AddProfile();
  const Json entry = Json::parse(Ok({"profile", "show", id, "--json"}).out);
  // The generated name has at least one space, so it is more than a single word.
  EXPECT_NE(entry["profile"]["name"].get<std::string>().find(' '), std::string::npos);
}

TEST_F(HostCommandsTest, ShowAndDeleteOneProfile) {
  const std::string id = AddProfile({"--name", "Gone"});
  EXPECT_NE(Ok({"profile", "show", id}).out.find("Gone"), std::string::npos);
  // The output is not looked at, but Ok still checks that the command succeeds and reports
  // nothing.
  Ok({"profile", "delete", id});
  EXPECT_EQ(Ok({"profile", "list", "--json"}).out, "[]\n");
  EXPECT_NE(Fails({"profile", "show", id}).err.find(id), std::string::npos);
  // Deleting the same id again is an error, not a silent success.
  Fails({"profile", "delete", id});
}

TEST_F(HostCommandsTest, BadOptionValuesAreRefusedAndNothingIsCreated) {
  EXPECT_NE(Fails({"profile", "add", "--option-a", "huge"}).err.find("--option-a"), std::string::npos);
  // Far beyond 32 bits, so a parser that cut the number down could end up with an acceptable
  // value.
  Fails({"profile", "add", "--option-b", "99999999999"});
  EXPECT_NE(Fails({"profile", "add", "--name", " "}).err.find("--name"), std::string::npos);
  // The empty list shows that the values are checked before a profile is stored.
  EXPECT_EQ(Ok({"profile", "list", "--json"}).out, "[]\n");
}

TEST_F(HostCommandsTest, SettingsShowTheDefaultsAsTheFileWouldHoldThem) {
  const Json settings = Json::parse(Ok({"settings", "show", "--json"}).out);
  EXPECT_EQ(settings["capacity"], 8);
  EXPECT_TRUE(settings["lastProfileId"].is_null());
  EXPECT_EQ(settings["theme"], "system");
  // Showing the defaults does not write them: the file appears with the first change.
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json"));
  EXPECT_NE(Ok({"settings", "show"}).out.find("capacity: 8\n"), std::string::npos);
}

TEST_F(HostCommandsTest, EveryFieldCanBeSet) {
  // Most values are plain, with two edge cases: 2147483647 is the largest signed 32-bit number,
  // and "Dark" has to be stored in lower case.
  const std::vector<std::pair<std::string, std::string>> changes{{"capacity", "5"},
                                                                 {"serverText", "Friday lobby"},
                                                                 {"lastProfileId", "abc"},
                                                                 {"autoRestart", "false"},
                                                                 {"resumeOnStartup", "true"},
                                                                 {"keepAwake", "false"},
                                                                 {"flagC", "false"},
                                                                 {"timingValue", "2147483647"},
                                                                 {"theme", "Dark"},
                                                                 {"soundEffects", "false"},
                                                                 {"relay", "relay.example.net:9990#" + kPin}};
  // Each change is a process of its own that loads the file again, so the checks on the final file
  // also show that later changes keep earlier ones.
  for (const auto& [field, value] : changes) Ok({"settings", "set", field, value});
  const Json file = Json::parse(ReadText(data_ / "settings.json"));
  EXPECT_EQ(file, Json::parse(Ok({"settings", "show", "--json"}).out));
  EXPECT_EQ(file["capacity"], 5);
  EXPECT_EQ(file["serverText"], "Friday lobby");
  EXPECT_EQ(file["lastProfileId"], "abc");
  EXPECT_EQ(file["autoRestart"], false);
  EXPECT_EQ(file["resumeOnStartup"], true);
  EXPECT_EQ(file["keepAwake"], false);
  EXPECT_EQ(file["flagC"], false);
  EXPECT_EQ(file["timingValue"], 2147483647);
  EXPECT_EQ(file["theme"], "dark");
  EXPECT_EQ(file["soundEffects"], false);
  EXPECT_EQ(file["relay"], "relay.example.net:9990#" + kPin);
  // Empty text clears this optional field, which the file then holds as null rather than as "".
  Ok({"settings", "set", "lastProfileId", ""});
  EXPECT_TRUE(Json::parse(ReadText(data_ / "settings.json"))["lastProfileId"].is_null());
}

TEST_F(HostCommandsTest, UnknownFieldsAndWrongTypesAreClearErrors) {
  EXPECT_NE(Fails({"settings", "set", "colour", "red"}).err.find("unknown setting 'colour'"), std::string::npos);
  EXPECT_NE(Fails({"settings", "set", "capacity", "many"}).err.find("capacity"), std::string::npos);
  EXPECT_NE(Fails({"settings", "set", "autoRestart", "yes"}).err.find("true or false"), std::string::npos);
  // One more than the largest value accepted in the test above.
  Fails({"settings", "set", "timingValue", "2147483648"});
  Fails({"settings", "set", "theme", "purple"});
  // No change was accepted, so there must be no file, not even one with the defaults.
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json"));
}

// What ParseList says about a malformed relay text.
std::string ListProblem(const std::string& text) {
  // Asks the parser itself for the expected text, so the tests check how the program passes the
  // message on without repeating its wording.
  try {
    core::RelayEndpoint::ParseList(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // Reached only when nothing was thrown. The failure does not stop the test, and the empty result
  // lets the caller notice it.
  ADD_FAILURE() << "'" << text << "' is not malformed";
  return {};
}

// A relay that is not host:port#pin, or a list with such an entry, is refused with what is wrong with it, and the
// file stays as it was; an empty value goes back to the built-in relay.
TEST_F(HostCommandsTest, ARelayIsSetOnlyAsHostPortAndPin) {
  // Puts a file in place, so that each refusal below can be compared with its exact content.
  Ok({"settings", "set", "capacity", "4"});
  const std::string before = ReadText(data_ / "settings.json");
  const std::string good = "relay.example.net:9990#" + kPin;
  // In order: no structure at all, a port above 65535, a pin of 3 bytes instead of 32, no host, a
  // second entry without its pin, a trailing comma, an empty entry in the middle, and a first
  // entry without its port.
  for (const std::string& malformed :
       {std::string("garbage"), std::string("relay.example.net:99999#") + kPin,
        std::string("relay.example.net:9990#AAAA"), std::string(":9990#") + kPin, good + ",relay.example.org:9990",
        good + ",", good + ",," + good, "relay.example.org#" + kPin + "," + good}) {
    SCOPED_TRACE(malformed);
    const std::string parseText = ListProblem(malformed);
    ASSERT_FALSE(parseText.empty());
    // A single address gives the same message as Parse. In a list the message starts with the
    // entry it is about, since the user has to find it among several.
    if (malformed.find(',') == std::string::npos) {
      // Turns the exception into a value; if Parse accepted the text, the result is empty and
      // differs from `parseText`.
      EXPECT_EQ(parseText, [&] {
        try {
          core::RelayEndpoint::Parse(malformed);
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
        return std::string();
      }());
    } else {
      EXPECT_EQ(parseText.rfind("entry ", 0), 0u) << parseText;
    }
    const Result refused = Fails({"settings", "set", "relay", malformed});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("setting relay: " + parseText), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(data_ / "settings.json"), before);
  }
  // The brackets separate the colons of an IPv6 address from the one before the port.
  const std::string list = good + ",[2001:db8::5]:9990#" + kPin;
  Ok({"settings", "set", "relay", list});
  EXPECT_EQ(Json::parse(ReadText(data_ / "settings.json"))["relay"], list);
  const std::string relay = "[2001:db8::5]:9990#" + kPin;
  Ok({"settings", "set", "relay", relay});
  EXPECT_EQ(Json::parse(ReadText(data_ / "settings.json"))["relay"], relay);
  EXPECT_NE(Ok({"settings", "show"}).out.find("relay: " + relay + "\n"), std::string::npos);
  Ok({"settings", "set", "relay", ""});
  const Json cleared = Json::parse(ReadText(data_ / "settings.json"));
  // Unlike lastProfileId, a cleared relay is stored as empty text, and the capacity set at the
  // start is still there.
  EXPECT_EQ(cleared["relay"], "");
  EXPECT_EQ(cleared["capacity"], 4);
}

// One wrong-typed field: the defaults are shown, and the user's file is moved aside (and said so) before a
// save could replace it.
TEST_F(HostCommandsTest, ABrokenSettingsFileIsMovedAsideAndTheDefaultsShown) {
  std::filesystem::create_directories(data_);
  // The capacity is text where a number belongs. That makes the whole file unreadable, in contrast
  // to a number out of range, which is replaced on its own.
  const std::string broken = "{\"capacity\": \"twelve\", \"autoRestart\": false}";
  WriteText(data_ / "settings.json", broken);
  const Result shown = Run({"settings", "show", "--json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out)["capacity"], 8);
  EXPECT_NE(shown.err.find("settings.json could not be read"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("moved to"), std::string::npos) << shown.err;
  // Ok expects no message here: the broken file has already been moved away, so the second command
  // starts from a missing file.
  Ok({"settings", "set", "capacity", "4"});
  std::vector<std::string> setAside;
  for (const auto& entry : std::filesystem::directory_iterator(data_)) {
    // Only the start of the name is matched, since the rest of it varies.
    if (entry.path().filename().string().rfind("settings.json.broken-", 0) == 0) setAside.push_back(ReadText(entry));
  }
  // Exactly one copy, with the user's text unchanged.
  EXPECT_EQ(setAside, std::vector<std::string>{broken});
}

// Two programs changing different settings at once: both changes stay, every time.
TEST_F(HostCommandsTest, ConcurrentSettingsChangesAreNotLost) {
  // Makes sure that the first round already changes an existing file.
  Ok({"settings", "set", "capacity", "8"});
  for (int round = 0; round < 10; ++round) {
    // The values differ from those of the round before (10 and false, then 11 and true), so a lost
    // change shows up as the older value.
    const std::string capacity = std::to_string(10 + round);
    const std::string restart = round % 2 == 0 ? "false" : "true";
    // With the async policy each run gets a thread of its own; a deferred one would not start
    // before get() and the two would run one after the other.
    auto first = std::async(std::launch::async, [&] {
      return Run({"settings", "set", "capacity", capacity}, "", true, "1");
    });
    auto second = std::async(std::launch::async, [&] {
      return Run({"settings", "set", "autoRestart", restart}, "", true, "2");
    });
    EXPECT_EQ(first.get().status, 0);
    EXPECT_EQ(second.get().status, 0);
    // Read only after both runs have ended, by a third process that sees just what the file holds.
    const Json now = Json::parse(Ok({"settings", "show", "--json"}).out);
    EXPECT_EQ(now["capacity"], 10 + round) << round;
    EXPECT_EQ(now["autoRestart"], round % 2 != 0) << round;
  }
}

// A FIFO in a document's place would block every command, and the host would never get to its signals: it is
// refused at once, with the file named.
TEST_F(HostCommandsTest, ADocumentThatIsNotARegularFileIsRefusedAtOnce) {
  std::filesystem::create_directories(data_);
  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
  ASSERT_EQ(::mkfifo((data_ / "settings.json").c_str(), 0600), 0);
  const std::string id = AddProfile();
  std::filesystem::create_directories(dir_ / "runtime");
  // Names an executable that is not there: the host is expected to stop at the settings, before it
  // needs one.
  WriteText(dir_ / "runtime" / "runtime-manifest.json", R"({"executable": "server"})");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"settings", "show"}, {"host", id, "--runtime-dir", (dir_ / "runtime").string()}}) {
    const Result result = Run(args);
    EXPECT_NE(result.status, 0) << args[0];
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
  }
  // The settings are out of the way now, so the next error can only come from the identity file.
  std::filesystem::remove(data_ / "settings.json");
  ASSERT_EQ(::mkfifo((data_ / "identity.json").c_str(), 0600), 0);
  const Result identity = Run({"identity"});
  EXPECT_NE(identity.status, 0);
  EXPECT_NE(identity.err.find("not a regular file"), std::string::npos) << identity.err;
}

// A malformed relay list from --relay or QUORVEL_RELAY stops the host before anything else, naming the entry.
TEST_F(HostCommandsTest, AMalformedRelayListStopsTheHostAtOnce) {
  const std::string profile = AddProfile();
  // The first entry is well formed and the second has port 0, so the message must point to entry 2
  // of 2.
  const std::string malformed = "relay.example.net:9990#" + kPin + ",relay.example.org:0#" + kPin;
  const std::string problem = ListProblem(malformed);
  EXPECT_EQ(problem.rfind("entry 2 of 2: relay address: ", 0), 0u) << problem;
  // A second error waiting further on: if the bundle were looked at first, its name would show up
  // in the message.
  const std::string missing = (dir_ / "missing.zip").string();
  const Result fromOption = Run({"host", profile, "--relay", malformed, "--bundle", missing});
  EXPECT_EQ(fromOption.status, 1);
  EXPECT_NE(fromOption.err.find("--relay: " + problem), std::string::npos) << fromOption.err;
  EXPECT_EQ(fromOption.err.find("missing.zip"), std::string::npos) << fromOption.err;
  // The same list through the environment; the message then starts with the variable instead of
  // the option, so the user knows where to look.
  const Result fromVariable = Run({"host", profile, "--bundle", missing}, "QUORVEL_RELAY=" + Quote(malformed));
  EXPECT_EQ(fromVariable.status, 1);
  EXPECT_NE(fromVariable.err.find("QUORVEL_RELAY: " + problem), std::string::npos) << fromVariable.err;
}

TEST_F(HostCommandsTest, ABundleThatDoesNotExistIsAnError) {
  const Result result = Run({"host", AddProfile(), "--bundle", (dir_ / "missing.zip").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no runtime bundle at " + (dir_ / "missing.zip").string()), std::string::npos)
      << result.err;
}

TEST_F(HostCommandsTest, IdentityPrintsTheIdAloneAndNoOutputEverShowsTheSecret) {
  const std::string out = Ok({"identity"}).out;
  // 32 hexadecimal digits and the newline.
  ASSERT_EQ(out.size(), 33u);
  // The first character that is not a lower-case hexadecimal digit is at index 32, the newline, so
  // no label or space comes before it.
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 32u);
  // A second process prints the same id, so the identity was stored and not made anew.
  EXPECT_EQ(Ok({"identity"}).out, out);

  // Reads the secret from the file, because there is no command output to take it from.
  const auto stored = core::JsonFileStore<core::IdentityFile>(data_ / "identity.json").Load();
  ASSERT_EQ(stored.secret.size(), 64u);
  AddProfile({"--name", "x"});
  std::string everything;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"identity"}, {"profile", "list", "--json"}, {"settings", "show", "--json"}, {"identity", "--help"}}) {
    const Result result = Run(args);
    // Both streams count, as a message on standard error would give the secret away just as well.
    everything += result.out + result.err;
  }
  EXPECT_EQ(everything.find(stored.secret), std::string::npos);
}

TEST_F(HostCommandsTest, AnIdentityFileThatIsNotHexadecimalIsAnErrorWithoutTheSecret) {
  std::filesystem::create_directories(data_);
  // The right length of 64 but two characters that are not hexadecimal, so it is the digits and
  // not the length that must be refused.
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeXX";
  WriteText(data_ / "identity.json",
            R"({"deviceId": "00112233445566778899aabbccddeeff", "secret": ")" + secret + "\"}");
  const Result result = Fails({"identity"});
  EXPECT_NE(result.err.find("identity.json"), std::string::npos) << result.err;
  // The first 32 characters are the same as the device id. Searching for 40 finds a quoted secret
  // without objecting to the id.
  EXPECT_EQ(result.err.find(secret.substr(0, 40)), std::string::npos) << result.err;
}

// One typo must not make a new device (a new id, port and registration); and the error names the file but
// never quotes it, since the parser's message would show the secret it read last.
TEST_F(HostCommandsTest, AnIdentityFileWithATypoIsAnErrorAndIsKept) {
  std::filesystem::create_directories(data_);
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The comma after the secret is missing, so the parser stops right behind it.
  const std::string text =
      R"({"deviceId": "00112233445566778899aabbccddeeff", "secret": ")" + secret + R"(" "extra": 1})";
  WriteText(data_ / "identity.json", text);
  const Result result = Fails({"identity"});
  EXPECT_NE(result.err.find("identity.json"), std::string::npos) << result.err;
  // Just 16 characters, so even a shortened quote is found. They are also the start of the device
  // id, which therefore must not appear either.
  EXPECT_EQ(result.err.find(secret.substr(0, 16)), std::string::npos) << result.err;
  // Still the same bytes: the file is neither replaced nor moved aside, unlike a broken settings
  // file.
  EXPECT_EQ(ReadText(data_ / "identity.json"), text);
}

TEST_F(HostCommandsTest, TheDefaultDataDirectoryFollowsXdgDataHomeThenHome) {
  const auto xdg = dir_ / "xdg";
  // No `--data-dir` here, so the directory comes from the environment.
  ASSERT_EQ(Run({"identity"}, "XDG_DATA_HOME=" + Quote(xdg.string()), false).status, 0);
  EXPECT_TRUE(std::filesystem::exists(xdg / "quorvel" / "identity.json"));

  const auto home = dir_ / "home";
  // XDG_DATA_HOME is removed explicitly, since the environment that runs the tests may set it and
  // it would win over HOME.
  ASSERT_EQ(Run({"identity"}, "-u XDG_DATA_HOME HOME=" + Quote(home.string()), false).status, 0);
  EXPECT_TRUE(std::filesystem::exists(home / ".local" / "share" / "quorvel" / "identity.json"));

  // With neither variable there is no default left, and the error names the option that helps.
  const Result none = Run({"identity"}, "-u XDG_DATA_HOME -u HOME", false);
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("--data-dir"), std::string::npos);
}

// A hand-made file whose id leads out of the data directory, a backup copy and a renamed file are each named on
// standard error, and none is listed, shown or hosted: no server starts, and no second file of an id appears.
TEST_F(HostCommandsTest, ProfileFilesNotNamedAfterTheirPlainIdAreReportedAndNeverHosted) {
  const std::string id = AddProfile({"--name", "lobby"});
  // A whole, valid profile whose file name does not match the id it holds.
  std::filesystem::copy_file(profiles_ / (id + ".json"), profiles_ / (id + "-backup.json"));
  // Taken from the profiles directory, this path leads to `elsewhere` beside the data directory,
  // which is checked below.
  const std::string evil = "../../elsewhere/victim";
  WriteText(profiles_ / "evil.json",
            R"({"id": ")" + evil + R"(", "name": "evil", "createdAt": "2026-01-02T03:04:05+00:00"})");
  const Result listed = Run({"profile", "list", "--json"});
  EXPECT_EQ(listed.status, 0);
  const Json list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["profile"]["id"], id);
  EXPECT_NE(listed.err.find("skipped " + (profiles_ / "evil.json").string() + ": its id"), std::string::npos)
      << listed.err;
  EXPECT_NE(listed.err.find("skipped " + (profiles_ / (id + "-backup.json")).string() + ": it holds the profile"),
            std::string::npos)
      << listed.err;
  // The id is refused when asked for directly too, not just left out of the listing.
  Fails({"profile", "show", evil});

  const Result hostedEvil = HostWithScript(evil);
  EXPECT_EQ(hostedEvil.status, 1);
  EXPECT_NE(hostedEvil.err.find("no profile has the id"), std::string::npos) << hostedEvil.err;
  // Now the id exists only inside a file of another name, and hosting by that id must not find it.
  std::filesystem::rename(profiles_ / (id + ".json"), profiles_ / "renamed.json");
  const Result hostedRenamed = HostWithScript(id);
  EXPECT_EQ(hostedRenamed.status, 1);
  // Covers both attempts to host: the script would have written this file as its first act.
  EXPECT_FALSE(std::filesystem::exists(started_)) << ReadText(started_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
  // Recording the last use under the id would have created this second file.
  EXPECT_FALSE(std::filesystem::exists(profiles_ / (id + ".json")));

  std::filesystem::rename(profiles_ / "renamed.json", profiles_ / (id + ".json"));
  Ok({"profile", "delete", id});
  // Run, because the backup and the hand-made file are still reported on standard error.
  EXPECT_EQ(Run({"profile", "list", "--json"}).out, "[]\n");
  EXPECT_TRUE(std::filesystem::exists(profiles_ / (id + "-backup.json")));
}

// `profile delete ID` removes that profile's files and nothing that merely starts with its id.
TEST_F(HostCommandsTest, DeleteRemovesOnlyTheFilesOfThatProfile) {
  const std::string id = AddProfile({"--name", "lobby"});
  // Each of these begins with the id and a dot, so deleting by prefix would take them along.
  const std::vector<std::string> kept{id + ".old.json", id + ".old.data", id + ".data.corrupt-20260102T030405Z"};
  for (const auto& name : kept) WriteText(profiles_ / name, "{}");
  WriteText(profiles_ / (id + ".data"), "world");
  Ok({"profile", "delete", id});
  EXPECT_FALSE(std::filesystem::exists(profiles_ / (id + ".json")));
  EXPECT_FALSE(std::filesystem::exists(profiles_ / (id + ".data")));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(profiles_ / name)) << name;
}

// While a host runs a profile's server, that profile is not deleted (the server would save its data file again
// when it stops) and the refusal names the host; another profile is, and so is this one once the host has ended.
TEST_F(HostCommandsTest, AHostedProfileIsNotDeletedAndTheRefusalNamesTheHost) {
  const std::string hosted = AddProfile({"--name", "hosted"});
  const std::string other = AddProfile({"--name", "other"});
  // Runs in the background with output files of its own, since the commands below write to the
  // untagged ones meanwhile.
  auto host = std::async(std::launch::async, [&] { return HostWithScript(hosted, UntilReleased(), "-host"); });
  // Waits for the space after the process id and not just for the file: the shell creates the file
  // before echo fills it.
  ASSERT_TRUE(WaitUntil([&] { return ReadText(started_).find(' ') != std::string::npos; }));
  const std::string hostPid = ReadText(started_).substr(0, ReadText(started_).find(' '));
  const Result refused = Run({"profile", "delete", hosted});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is being hosted by process " + hostPid), std::string::npos) << refused.err;
  EXPECT_TRUE(std::filesystem::exists(profiles_ / (hosted + ".json")));
  Ok({"profile", "delete", other});
  // Only the file's existence counts for the script, so its content can stay empty.
  WriteText(release_, "");
  // Waits for the host to end; the delete below depends on the profile being free again.
  EXPECT_EQ(host.get().status, 0);
  Ok({"profile", "delete", hosted});
  EXPECT_EQ(Ok({"profile", "list", "--json"}).out, "[]\n");
}

// Junk of 100 MiB in a profile's or the settings' place is refused unread: listing, showing the settings and
// hosting another profile stay small and say what they skipped. A data file is the server's: it has no limit.
TEST_F(HostCommandsTest, DocumentsLargerThanADocumentMayBeAreReportedAndNotRead) {
  // 100 MiB and 5 GiB. The second is built from a 64-bit value, as 5 << 30 does not fit an int.
  const std::uintmax_t junkSize = 100 << 20, dataSize = std::uintmax_t{5} << 30;
  const std::string junkText = "it is " + std::to_string(junkSize) + " bytes, more than the " +
                               std::to_string(core::kMaxDocumentSize) + " a document may have";
  const std::string id = AddProfile({"--name", "lobby"});
  // What each command takes without the junk, as this build runs it (a sanitizer's shadow memory and all); junk
  // read whole would add its 100 MiB to that.
  constexpr long kMarginKiB = 32 * 1024;
  const long listAlone = RunMeasured({"profile", "list", "--json"}).peakResidentKiB;
  const long showAlone = RunMeasured({"settings", "show", "--json"}).peakResidentKiB;
  const long hostAlone = RunMeasured(HostWithScriptArguments(id)).peakResidentKiB;
  // Left by the run that measured the host; without removing it, the check after the second run
  // would prove nothing.
  std::filesystem::remove(started_);
  for (const auto& [file, size] :
       {std::pair{profiles_ / "junk.json", junkSize}, std::pair{profiles_ / (id + ".data"), dataSize}}) {
    WriteText(file, "");
    // Extending an empty file leaves a hole, so on common Linux file systems the 5 GiB take almost
    // no disk space.
    std::filesystem::resize_file(file, size);
  }
  const Result listed = RunMeasured({"profile", "list", "--json"});
  EXPECT_EQ(listed.status, 0);
  const Json list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  // The full size is reported although nothing of the file was read into memory.
  EXPECT_EQ(list[0]["dataFileSize"], dataSize);
  EXPECT_NE(listed.err.find("skipped " + (profiles_ / "junk.json").string() + ": " + junkText), std::string::npos)
      << listed.err;
  EXPECT_LT(listed.peakResidentKiB, listAlone + kMarginKiB);

  WriteText(data_ / "settings.json", "");
  std::filesystem::resize_file(data_ / "settings.json", junkSize);
  const Result shown = RunMeasured({"settings", "show", "--json"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(Json::parse(shown.out)["capacity"], 8);
  // Too large is treated like unreadable: the reason is given, the file is moved aside and the
  // defaults are shown.
  EXPECT_NE(shown.err.find("settings.json could not be read (" + junkText + "); it was moved to"), std::string::npos)
      << shown.err;
  EXPECT_LT(shown.peakResidentKiB, showAlone + kMarginKiB);

  const Result hosted = RunMeasured(HostWithScriptArguments(id));
  EXPECT_EQ(hosted.status, 0) << hosted.err;
  EXPECT_TRUE(std::filesystem::exists(started_));
  // Compared with the host's own figure, because hosting takes a different amount of memory than
  // listing.
  EXPECT_LT(hosted.peakResidentKiB, hostAlone + kMarginKiB);
}

// Fields that a newer version wrote survive what this one changes: hosting a profile (which records its last
// use) and setting a setting.
TEST_F(HostCommandsTest, FieldsOfANewerVersionSurviveHostingAndSettingsChanges) {
  const std::string id = AddProfile({"--name", "lobby"});
  Json profile = Json::parse(ReadText(profiles_ / (id + ".json")));
  // Two fields that the profile type does not know, one plain and one nested, so that a copy of
  // simple values alone would not pass.
  profile["colour"] = "teal";
  profile["limits"] = Json::parse(R"({"players": [1, 2]})");
  WriteText(profiles_ / (id + ".json"), profile.dump(2));
  WriteText(data_ / "settings.json", R"({"capacity": 12, "voiceChat": {"enabled": true}})");

  const Result hosted = HostWithScript(id);
  EXPECT_EQ(hosted.status, 0) << hosted.err;
  const Json touched = Json::parse(ReadText(profiles_ / (id + ".json")));
  // Shows that hosting did rewrite the file; otherwise the unknown fields would have survived for
  // want of a change.
  EXPECT_TRUE(touched["lastUsedAt"].is_string()) << touched;
  EXPECT_EQ(touched["colour"], "teal");
  EXPECT_EQ(touched["limits"], profile["limits"]);
  // The command shows the unknown fields as well, not only the ones it understands.
  EXPECT_EQ(Json::parse(Ok({"profile", "show", id, "--json"}).out)["profile"], touched);

  Ok({"settings", "set", "autoRestart", "false"});
  const Json settings = Json::parse(ReadText(data_ / "settings.json"));
  EXPECT_EQ(settings["capacity"], 12);
  // Written when the profile was hosted. So the settings file has been through two changes, by the
  // host and by the command, and `voiceChat` outlived both.
  EXPECT_EQ(settings["lastProfileId"], id);
  EXPECT_EQ(settings["voiceChat"], Json::parse(R"({"enabled": true})"));
}

// Each setting is checked when it is set: a capacity or theme outside what the window offers is refused with what
// it may be, and the file stays. One in a hand-edited file is named and replaced by its default, and the server
// starts with the default instead of refusing it at every restart.
TEST_F(HostCommandsTest, SettingsOutsideWhatTheWindowOffersAreRefusedAndReplacedAtLoad) {
  Ok({"settings", "set", "capacity", "4"});
  const std::string before = ReadText(data_ / "settings.json");
  struct Case {
    std::string field;
    std::string value;
    std::string refusal;  // empty: accepted
  };
  // 0 and 33 are the nearest values outside 1 to 32. The theme is given as a number that none of
  // its choices has, and the profile id as a path.
  const Case cases[] = {
      {.field = "capacity", .value = "0", .refusal = "setting capacity: expects a whole number from 1 to 32, got 0"},
      {.field = "capacity", .value = "-1", .refusal = "setting capacity: expects a whole number from 1 to 32, got -1"},
      {.field = "capacity", .value = "100000", .refusal = "got 100000"},
      {.field = "capacity", .value = "33", .refusal = "got 33"},
      {.field = "theme",
       .value = "7",
       .refusal = "setting theme: expects one of system (0), light (1), dark (2), got 7"},
      {.field = "lastProfileId", .value = "../x", .refusal = "setting lastProfileId: expects a profile id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value);
    const Result refused = Fails({"settings", "set", c.field, c.value});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(data_ / "settings.json"), before);
  }
  // Both ends of the range are accepted.
  for (const std::string value : {"1", "32"}) {
    Ok({"settings", "set", "capacity", value});
    EXPECT_EQ(Json::parse(ReadText(data_ / "settings.json"))["capacity"], std::stoi(value));
  }

  // Written directly, past the check that the command makes. The types are right and only the
  // capacity is out of range, so that one value is replaced, autoRestart keeps its false, and the
  // file is not moved aside.
  WriteText(data_ / "settings.json", R"({"capacity": 0, "autoRestart": false})");
  const Result shown = Run({"settings", "show", "--json"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(Json::parse(shown.out)["capacity"], 8);
  EXPECT_EQ(Json::parse(shown.out)["autoRestart"], false);
  EXPECT_NE(shown.err.find("settings.json holds capacity 0, which cannot be used (it expects a whole number from 1 "
                           "to 32); the default 8 is used"),
            std::string::npos)
      << shown.err;
  const Result hosted = HostWithScript(AddProfile());
  EXPECT_EQ(hosted.status, 0) << hosted.err;
  // The script recorded its arguments separated by spaces. The space after the 8 makes sure that
  // the whole value is 8 and not the start of a longer number such as 80.
  EXPECT_NE(ReadText(started_).find(std::string(core::contract::kCapacityOption) + " 8 "), std::string::npos)
      << ReadText(started_);
}

}  // namespace
}  // namespace quorvel::cli
