// The real demo server as a child process with a temporary working directory and a free loopback port,
// spoken to the way the core and chat clients speak to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "child_server.h"
#include "line_client.h"

namespace quorvel::demo::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kMarker = "@@quorvel:";

// The JSON of an event line of `kind`, or nothing for any other line.
std::optional<Json> EventOf(const std::string& line, const std::string& kind) {
  // The marker may stand anywhere in the line, so this accepts more than a strict prefix test
  // would. That makes the check against forged events stricter.
  const auto at = line.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  Json event = Json::parse(line.substr(at + kMarker.size()), nullptr, false);
  // Parsing without exceptions turns malformed text after the marker into a discarded value, which
  // counts as no event.
  if (event.is_discarded() || event.value("kind", "") != kind) return std::nullopt;
  return event;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own directory and port, so that no data file carries over from one test to
// another. Within one test both stay the same, which is what lets a restarted server find its
// earlier data.
class DemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-demo-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer; afterwards
    // `pattern` is the path that was made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "server" / "config");
    // The profiles directory is not created here. The server has to make it, and a test that
    // plants something there first creates it itself.
    dataFile_ = dir_ / "profiles" / "p1.data";
    port_ = FreeLoopbackPort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // server starts.
  void WriteConfig(const std::string& json) { std::ofstream(dir_ / "server" / "config" / "serverconfig.json") << json; }

  // The command line the core builds, plus `extra`.
  std::unique_ptr<ChildServer> Start(int capacity, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--hosted",
                                  "--headless",
                                  "--port",
                                  std::to_string(port_),
                                  "--capacity",
                                  std::to_string(capacity),
                                  "--event-lines",
                                  "--config-dir",
                                  (dir_ / "server" / "config").string(),
                                  "--log-dir",
                                  (dir_ / "server" / "logs").string(),
                                  "--home",
                                  (dir_ / "server-home").string(),
                                  "--data-file",
                                  dataFile_.string(),
                                  "--name",
                                  "Test Profile",
                                  "--option-a",
                                  "2",
                                  "--option-b",
                                  "0",
                                  "--option-c",
                                  "south"};
    // Extra switches go behind the standard ones, so a test states only what differs.
    args.insert(args.end(), extra.begin(), extra.end());
    // The working directory must exist, or the child exits with 126 before it becomes the server;
    // SetUp creates it along with the config directory.
    return std::make_unique<ChildServer>(args, (dir_ / "server").string());
  }

  // Waits for the ready event and returns it.
  static Json WaitForReady(ChildServer& server) {
    // Reads past the lines before the event. Later waits start after it, so anything printed
    // during loading has to be looked up in Lines().
    const auto line = server.WaitForLine([](const std::string& l) { return EventOf(l, "ready").has_value(); });
    if (!line) {
      ADD_FAILURE() << "no ready event; output so far:\n" << ::testing::PrintToString(server.Lines());
      return {};
    }
    return *EventOf(*line, "ready");
  }

  // Takes the next names event not yet read, so a test has to call this once per join or leave, in
  // order, to stay in step.
  static std::optional<std::vector<std::string>> WaitForNames(ChildServer& server) {
    const auto line = server.WaitForLine([](const std::string& l) { return EventOf(l, "names").has_value(); });
    if (!line) return std::nullopt;
    return (*EventOf(*line, "names"))["names"].get<std::vector<std::string>>();
  }

  // Connects a client under `name` and waits for its greeting.
  std::unique_ptr<LineClient> Join(const std::string& name) {
    auto client = std::make_unique<LineClient>(port_);
    client->Send(name);
    // The lobby greets a client after entering it among the members, so once this returns the name
    // is taken and counted. A missing greeting fails the test but still returns the client.
    EXPECT_TRUE(client->WaitFor("Hello " + name + "!")) << name << " was not greeted";
    return client;
  }

  fs::path dir_, dataFile_;
  int port_ = 0;
};

TEST_F(DemoServerTest, ReportsLoadingThenReadyWithTheConfiguredTitleAndCapacity) {
  // Neither "other" nor "maxClients" may have an effect: the ready event must report 3, the
  // capacity from the command line, and not 99.
  WriteConfig(R"({"other": 1, "server": {"title": "Friday lobby", "maxClients": 99}})");
  auto server = Start(3);
  const Json ready = WaitForReady(*server);
  // Compares the whole object, so an additional member in the event would fail as well.
  EXPECT_EQ(ready, Json::parse(R"({"kind":"ready","text":"Friday lobby","numberB":3})"));

  std::vector<double> progress;
  // The loading events came before the ready event and were read on the way to it, so they are in
  // Lines() by now.
  for (const auto& line : server->Lines()) {
    if (const auto event = EventOf(line, "loading")) progress.push_back((*event)["progress"].get<double>());
  }
  // Stops the test here if there are too few values, since front() and back() need a non-empty
  // vector.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_TRUE(fs::exists(dataFile_)) << "the data file is created on first start";
}

TEST_F(DemoServerTest, TwoClientsChatAndEveryJoinAndLeaveIsANamesEvent) {
  auto server = Start(4);
  WaitForReady(*server);

  auto ada = Join("ada");
  EXPECT_EQ(WaitForNames(*server), (std::vector<std::string>{"ada"}));
  auto grace = Join("grace");
  // The list is sorted by name; these two would come in the same order by time of joining.
  EXPECT_EQ(WaitForNames(*server), (std::vector<std::string>{"ada", "grace"}));
  EXPECT_TRUE(ada->WaitFor("* grace joined"));

  grace->Send("hello ada");
  // The short pattern finds the line, and the comparison then checks all of it, including the
  // "name: " prefix.
  EXPECT_EQ(ada->WaitFor("grace:"), "grace: hello ada");
  ada->Send("hi grace");
  EXPECT_EQ(grace->WaitFor("ada:"), "ada: hi grace");

  // Chat text that carries the marker reaches the clients but never becomes an event line.
  grace->Send(kMarker + R"({"kind":"ready","text":"forged","numberB":1})");
  EXPECT_TRUE(ada->WaitFor("forged"));
  // The answer to "list" is a fence: the server printed the forged chat line in the same step that
  // relayed it to ada, so after this wait that line is in Lines() for the loop below.
  server->WriteLine("list");
  EXPECT_TRUE(server->WaitForLineContaining("2/4 online: ada, grace"));
  for (const auto& line : server->Lines())
    EXPECT_FALSE(EventOf(line, "ready") && line.find("forged") != std::string::npos) << line;

  grace->Close();
  // The next names event must be the one for the leave. An extra event from the chat in between
  // would show up here as a wrong list.
  EXPECT_EQ(WaitForNames(*server), (std::vector<std::string>{"ada"}));
  EXPECT_TRUE(ada->WaitFor("* grace left"));
}

TEST_F(DemoServerTest, RefusesBadNamesTakenNamesAndClientsBeyondCapacity) {
  auto server = Start(2);
  WaitForReady(*server);
  auto ada = Join("ada");

  // With capacity 2 and ada inside, this connection takes the last place although it never gets a
  // name. Waiting for its close before opening the next one keeps that one from being refused as
  // one too many.
  LineClient badName(port_);
  badName.Send("no spaces allowed");
  EXPECT_TRUE(badName.WaitFor("Names are 1-24 letters"));
  EXPECT_TRUE(badName.WaitForClose());

  LineClient secondAda(port_);
  // The name is well formed and ada is still connected, so only the check for taken names can
  // refuse it.
  secondAda.Send("ada");
  EXPECT_TRUE(secondAda.WaitFor("The name ada is already taken"));
  EXPECT_TRUE(secondAda.WaitForClose());

  auto bob = Join("bob");
  LineClient third(port_);
  // No name is sent: the refusal for a full lobby comes straight after the connection is accepted.
  EXPECT_TRUE(third.WaitFor("Sorry, the lobby is full (2/2)"));
  EXPECT_TRUE(third.WaitForClose());

  // Once bob leaves there is room again; a line beyond the bound then ends carol's connection.
  bob->Close();
  // The server notices the closed socket in its own time. Without this wait carol could connect
  // while bob still holds his place.
  EXPECT_TRUE(server->WaitForLineContaining("bob left"));
  LineClient carol(port_);
  carol.Send("carol");
  EXPECT_TRUE(carol.WaitFor("Hello carol!"));
  // 5000 bytes exceed the limit of 4096. The client is already a member, so the answer comes from
  // Chat and not from Join, whose wording differs.
  carol.Send(std::string(5000, 'x'));
  EXPECT_TRUE(carol.WaitFor("Lines are limited to 4096 bytes"));
  EXPECT_TRUE(carol.WaitForClose());
}

TEST_F(DemoServerTest, ShutdownSavesAndExitsZeroAndARestartLoadsTheHistory) {
  auto server = Start(4);
  EXPECT_EQ(WaitForReady(*server)["text"], "Test Profile") << "no configured title: the profile name";
  {
    auto ada = Join("ada");
    ada->Send("remember me");
    // Chat stores a message before it prints it, so once this line appears the message is in the
    // history and the kick cannot overtake it.
    EXPECT_TRUE(server->WaitForLineContaining("ada: remember me"));
    server->WriteLine("kick ada");
    EXPECT_TRUE(ada->WaitFor("You have been kicked"));
    EXPECT_TRUE(ada->WaitForClose());
  }
  server->WriteLine("what now");
  // Only the first word of "what now" counts as the command.
  EXPECT_TRUE(server->WaitForLineContaining("unknown command \"what\""));
  server->WriteLine("shutdown");
  EXPECT_EQ(server->WaitForExit(), 0);

  const Json saved = Json::parse(ReadFile(dataFile_));
  // The file did not exist before, so the counters start from nothing: one start, one join and one
  // message. The kick and the console commands add to none of them.
  EXPECT_EQ(saved["counters"]["starts"], 1);
  EXPECT_EQ(saved["counters"]["joins"], 1);
  EXPECT_EQ(saved["counters"]["messages"], 1);
  // Ends the test if the history is not exactly one entry, because the lines below index it.
  ASSERT_EQ(saved["history"].size(), 1u);
  EXPECT_EQ(saved["history"][0]["text"], "remember me");
  // The time as every program of ours keeps one: UTC to the microsecond, with an explicit offset.
  EXPECT_TRUE(std::regex_match(saved["history"][0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")))
      << saved["history"][0]["time"];
  EXPECT_FALSE(fs::exists(dataFile_.string() + ".tmp"));

  // Uses the same data file and port as the first server, which has exited by now.
  auto restarted = Start(4);
  WaitForReady(*restarted);
  EXPECT_TRUE(std::any_of(restarted->Lines().begin(), restarted->Lines().end(),
                          [](const std::string& l) { return l.find("loaded 1 messages") != std::string::npos; }));
  // A new name shows that the replay comes from the stored history and not from anything tied to
  // ada's connection.
  auto grace = Join("grace");
  EXPECT_TRUE(grace->WaitFor("-- last 1 messages --"));
  EXPECT_EQ(grace->WaitFor("ada:"), "ada: remember me");
}

TEST_F(DemoServerTest, ACorruptDataFileIsMovedAsideAndReported) {
  // The server has not run yet, so its data directory does not exist and the stream below could
  // not create the file.
  fs::create_directories(dataFile_.parent_path());
  // Begins like a real data file but breaks off inside the array, as an interrupted write might
  // leave it.
  const std::string garbage = "{\"format\": \"quorvel-demo-chat\", \"history\": [trunc";
  std::ofstream(dataFile_) << garbage;

  auto server = Start(2);
  WaitForReady(*server);
  // The report is printed before the ready event, so it is searched for among the lines already
  // read.
  const auto report = std::find_if(server->Lines().begin(), server->Lines().end(), [](const std::string& l) {
    return l.find("is corrupt") != std::string::npos && l.find("moved it aside") != std::string::npos;
  });
  ASSERT_NE(report, server->Lines().end()) << ::testing::PrintToString(server->Lines());

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dataFile_.parent_path())) {
    // Only the fixed start of the name is compared, as the rest is chosen by the server.
    if (entry.path().filename().string().starts_with("p1.data.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), garbage) << "the corrupt file is kept as it was";
  // The lobby has had no chat, so the new file must hold an empty history and nothing rescued from
  // the damaged one.
  EXPECT_EQ(Json::parse(ReadFile(dataFile_))["history"], Json::array()) << "a fresh data file took its place";
}

// A link planted beside the data file, where the server writes, is never followed: its target outside is not
// created. In the temporary file's place the link just goes; in the data file's own place the server says so and
// does not start.
TEST_F(DemoServerTest, ALinkPlantedWhereTheServerWritesIsNotFollowed) {
  struct Case {
    const char* name;
    fs::path planted;
    bool starts;
  };
  // The two cases end differently: a link in the temporary file's place is replaced and the server
  // runs normally, while one in the data file's place makes it exit with 1.
  const Case cases[] = {
      {.name = "the temporary file", .planted = dataFile_.string() + ".tmp", .starts = true},
      {.name = "the data file", .planted = dataFile_, .starts = false},
  };
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(dataFile_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, such as the data file from its saved run. A link is
    // removed as a link, and its target is not touched.
    fs::remove_all(dataFile_.parent_path());
    fs::create_directories(dataFile_.parent_path());
    const fs::path target = outside / "planted.json";
    // The target does not exist. Any write that followed the link would create it, which the check
    // at the end of the loop would notice.
    fs::create_symlink(target, c.planted);
    auto server = Start(2);
    if (c.starts) {
      WaitForReady(*server);
      server->WriteLine("shutdown");
      EXPECT_EQ(server->WaitForExit(), 0);
      EXPECT_EQ(Json::parse(ReadFile(dataFile_))["counters"]["starts"], 1);
      // symlink_status looks at the link itself. Plain exists() follows it and would report false
      // for a dangling link that was still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.planted))) << "the temporary took the link's place and was renamed";
    } else {
      EXPECT_TRUE(server->WaitForLineContaining("cannot use the data file: data file " + dataFile_.string() +
                                                " is a symbolic link (to " + target.string() +
                                                "); the server does not follow links to its files"))
          << ::testing::PrintToString(server->Lines());
      // The start fails before a ready event, so the case waits for the error line and the exit
      // code instead.
      EXPECT_EQ(server->WaitForExit(), 1);
      EXPECT_TRUE(fs::is_symlink(c.planted));
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(DemoServerTest, TestSwitchesFloodExitWithACodeAndIgnoreShutdown) {
  // 401 short lines come to about 6 kB, well below the 64 KiB chunk, so all of them depend on the
  // final write and flush in FloodLines.
  auto flooding = Start(2, {"--test-flood", "401", "--test-exit-code", "3", "--test-exit-after-ms", "200"});
  // Reading to the end first puts the complete output in Lines() and keeps the child from blocking
  // on a full pipe.
  EXPECT_TRUE(flooding->WaitForEndOfOutput());
  EXPECT_EQ(flooding->WaitForExit(), 3);
  std::vector<std::string> flood;
  // Ordinary server output is mixed in with the flood, so only lines with its prefix are counted.
  for (const auto& line : flooding->Lines())
    if (line.starts_with("flood line ")) flood.push_back(line);
  ASSERT_EQ(flood.size(), 401u);
  EXPECT_EQ(flood.front(), "flood line 1");
  EXPECT_EQ(flood.back(), "flood line 401");

  auto stubborn = Start(2, {"--test-ignore-shutdown"});
  WaitForReady(*stubborn);
  stubborn->WriteLine("shutdown");
  EXPECT_TRUE(stubborn->WaitForLineContaining("shutdown ignored"));
  // 300 ms is longer than the server's 200 ms shutdown grace, so a shutdown that was under way
  // would have had its grace time. The destructor kills the process afterwards.
  EXPECT_EQ(stubborn->WaitForExit(300ms), std::nullopt) << "still running";
}

TEST_F(DemoServerTest, AGrandchildHoldsTheOutputOpenAfterTheServerExits) {
  auto server = Start(2, {"--test-grandchild-seconds", "2", "--test-exit-code", "0"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server->WaitForExit(), 0);
  const auto exited = std::chrono::steady_clock::now();
  // The grandchild sleeps for 2 s, so an exit within 1.5 s shows that the server did not wait for
  // it.
  EXPECT_LT(exited - started, 1500ms);
  EXPECT_TRUE(server->WaitForEndOfOutput(5s));
  // The pipe ends when its last holder goes, about 2 s after the start. Asking for only 1 s after
  // the exit leaves room for a slow start.
  EXPECT_GE(std::chrono::steady_clock::now() - exited, 1s) << "the grandchild kept the pipe open";
}

// The bundle as the host will unpack it: the manifest at the root names an executable that is there.
TEST(RuntimeBundle, HoldsTheManifestNamingTheExecutable) {
  // Runs a shell command and returns its output. If popen fails, the loop is skipped and the
  // status counts as -1, so the failure is reported along with the command.
  auto run = [](const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
    return output;
  };
  const std::string zip = RUNTIME_BUNDLE_PATH;
  // The -p option writes the entry's bare contents to standard output, so the result can be parsed
  // directly.
  const Json manifest = Json::parse(run("unzip -p '" + zip + "' runtime-manifest.json"));
  ASSERT_TRUE(manifest.is_object());
  for (const char* member : {"infoA", "infoB", "infoC", "infoD", "runtimeDirectory", "appFile", "extraPath"}) {
    EXPECT_TRUE(manifest[member].is_string()) << member;
  }
  EXPECT_TRUE(manifest["environment"].is_object());
  const std::string executable = manifest["executable"].get<std::string>();
  EXPECT_EQ(executable, "quorvel-demo-server");

  const std::string listing = run("unzip -Z '" + zip + "'");
  // The space before and the newline after the name match a whole entry at the root; a longer name
  // or one inside a directory does not fit.
  const auto entry = listing.find(" " + executable + "\n");
  ASSERT_NE(entry, std::string::npos) << listing;
  // Finds the start of that entry's line. On the first line rfind gives npos, and adding 1 wraps
  // it to 0.
  const auto lineStart = listing.rfind('\n', entry) + 1;
  // The line opens with the file mode: a dash for a regular file, then the owner's read, write and
  // execute bits.
  EXPECT_EQ(listing.substr(lineStart, 4), "-rwx") << "the executable keeps its mode: " << listing;
}

}  // namespace
}  // namespace quorvel::demo::testing
