// The start description: manifest, layout, argument list, environment and the configuration merge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "quorvel/core/errors.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/session/launch_spec_builder.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/session/server_config_writer.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::ReadText;
using testing::TemporaryDirectory;
using testing::WriteText;
using Json = nlohmann::ordered_json;

// Names no executable, so a start from this manifest needs a launcher. HOME is set in order to
// clash with the variable the core sets itself, BUNDLE_TWICE holds the placeholder twice to show
// that each occurrence is replaced, and the slash at the end of extraPath must be gone after
// resolving.
RuntimeManifest LauncherManifest() {
  RuntimeManifest manifest;
  manifest.runtimeDirectory = "dotnet";
  manifest.appFile = "server/QuorvelServer.dll";
  manifest.extraPath = "lib/native/";
  manifest.environment = {
      {"BUNDLE_TWICE", "{bundleRoot}/a:{bundleRoot}/b"}, {"HOME", "from-manifest"}, {"PLAIN", "value"}};
  return manifest;
}

LaunchRequest FridayRequest(const std::filesystem::path& dataFile) {
  LaunchRequest request;
  request.entry.profile.id = "3f2a9c1b7d4e";
  request.entry.profile.name = "Friday lobby";
  request.entry.profile.optionA = ProfileOptionA::kMedium;
  request.entry.profile.optionB = ProfileOptionB::kClassic;
  request.entry.profile.optionC = ProfileOptionC::kSouth;
  // The outer spaces are trimmed before the text becomes the value of --extra; the inner one
  // stays.
  request.entry.profile.extraArgument = " --motd hi ";
  request.entry.dataFilePath = dataFile.string();
  request.settings.capacity = 8;
  request.settings.timingValue = 10;
  request.port = 7777;
  return request;
}

// Both other members are derived from files, so it has to be declared first. The bundle directory
// is just a path here: building a layout from a manifest object does not need it on disk, and
// tests that load a manifest file create it themselves.
class LaunchSpecTest : public ::testing::Test {
 protected:
  TemporaryDirectory files;
  AppPaths paths{files.Path()};
  std::filesystem::path bundle = files / "runtime";
};

TEST_F(LaunchSpecTest, ThroughTheLauncherTheRuntimeRootAndAppFileComeFirst) {
  const RuntimeLayout layout(bundle, LauncherManifest());
  const auto request = FridayRequest(files / "profiles" / "3f2a9c1b7d4e.data");
  // With a launcher given, the launcher is the program to run, and the runtime root and the app
  // file become its first two arguments, ahead of the server's own.
  const auto spec = LaunchSpecBuilder::Build(layout, paths, request, std::string("/opt/launcher"));

  const std::string server = (files / "server").string();
  const std::string home = (files / "server-home").string();
  // clang-format off
  const std::vector<std::string> expected{
      bundle.string() + "/dotnet", bundle.string() + "/server/QuorvelServer.dll",
      "--hosted", "--headless", "--port", "7777", "--capacity", "8", "--event-lines",
      "--config-dir", server + "/config", "--log-dir", server + "/logs", "--home", home,
      "--data-file", request.entry.dataFilePath, "--name", "Friday lobby",
      "--option-a", "2", "--option-b", "0", "--option-c", "south", "--extra", "--motd hi"};
  // clang-format on
  EXPECT_EQ(spec.fileName, "/opt/launcher");
  // Compares the entire list, so an added, missing or moved argument fails. The enumerations take
  // two forms: options A and B are passed as numbers (kMedium is 2, kClassic is 0), option C as a
  // word.
  EXPECT_EQ(spec.arguments, expected);
  EXPECT_EQ(spec.workingDirectory, server);

  EXPECT_EQ(spec.environment.at("HOME"), home);  // the core's variables win over the manifest's
  EXPECT_EQ(spec.environment.at("XDG_DATA_HOME"), home);
  // The manifest says "lib/native/"; the resolved path has no separator at the end.
  EXPECT_EQ(spec.environment.at("LD_LIBRARY_PATH"), bundle.string() + "/lib/native");
  EXPECT_EQ(spec.environment.at("DOTNET_SYSTEM_GLOBALIZATION_INVARIANT"), "1");
  EXPECT_EQ(spec.environment.at("DOTNET_CLI_TELEMETRY_OPTOUT"), "1");
  EXPECT_EQ(spec.environment.at("BUNDLE_TWICE"), bundle.string() + "/a:" + bundle.string() + "/b");
  EXPECT_EQ(spec.environment.at("PLAIN"), "value");
  // The launcher already receives the runtime root as its first argument, so the variable is set
  // just for a direct start.
  EXPECT_FALSE(spec.environment.contains("DOTNET_ROOT"));
  // Build does more than compute a description: it also writes the server's configuration file
  // below the data root.
  EXPECT_TRUE(std::filesystem::is_regular_file(files / "server" / "config" / "serverconfig.json"));
}

TEST_F(LaunchSpecTest, ABundleExecutableRunsDirectlyWithTheRuntimeRootInItsEnvironment) {
  auto manifest = LauncherManifest();
  manifest.runtimeDirectory = ".";
  // Normalises to quorvel-demo-server directly in the bundle, and the runtime directory "." to the
  // bundle itself.
  manifest.executable = "./bin/../quorvel-demo-server";
  const RuntimeLayout layout(bundle, manifest);
  const auto spec = LaunchSpecBuilder::Build(layout, paths, FridayRequest(files / "x.data"), std::nullopt);

  EXPECT_EQ(spec.fileName, bundle.string() + "/quorvel-demo-server");
  // 13 arguments from --hosted to the home directory, and 12 for the profile: six options with one
  // value each. The two leading launcher arguments are absent.
  ASSERT_EQ(spec.arguments.size(), 13u + 12u);
  EXPECT_EQ(spec.arguments.front(), "--hosted");
  EXPECT_EQ(spec.environment.at("DOTNET_ROOT"), bundle.string());
}

TEST_F(LaunchSpecTest, NoExecutableAndNoLauncherIsAnInvalidOperation) {
  // The manifest does name an app file, but that cannot be started by itself: either an executable
  // or a launcher is required.
  const RuntimeLayout layout(bundle, LauncherManifest());
  EXPECT_THROW(LaunchSpecBuilder::Build(layout, paths, FridayRequest(files / "x.data"), std::nullopt),
               InvalidOperationError);
}

TEST(ProfileArguments, ExtraArgumentAndOptionCWords) {
  struct Case {
    std::string extra;
    std::int32_t optionC;
    std::vector<std::string> tail;  // from the option-c word on
  };
  // 1 gives north and 2 south; other values such as 0 and the undeclared 7 fall back to mixed. The
  // extra text is trimmed at both ends and then passed as a single argument, with its inner spaces
  // and quotes untouched. When nothing remains after trimming, --extra is left out together with
  // its value.
  const Case cases[] = {
      {"", 1, {"north"}},
      {"   ", 2, {"south"}},  // only white space counts as empty
      {" --motd hi\t", 0, {"mixed", "--extra", "--motd hi"}},
      {"say \"a b\"", 7, {"mixed", "--extra", "say \"a b\""}},
  };
  for (const auto& c : cases) {
    ProfileEntry entry;
    entry.profile.name = "Blue Harbor";
    entry.profile.extraArgument = c.extra;
    entry.profile.optionC = static_cast<ProfileOptionC>(c.optionC);
    entry.dataFilePath = "/data/p.data";
    const auto arguments = LaunchSpecBuilder::ProfileArguments(entry);
    SCOPED_TRACE(c.extra);
    // The fixed part is nine arguments: four options with their values (data file, name, A and B)
    // and the word --option-c. The tail therefore starts with the value of option C.
    ASSERT_EQ(arguments.size(), 9 + c.tail.size());
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 9, arguments.end()), c.tail);
    EXPECT_EQ(arguments[3], "Blue Harbor");  // a name with a space stays one argument
  }
}

TEST_F(LaunchSpecTest, ResolveNormalisesAndKeepsNoTrailingSeparator) {
  const RuntimeLayout layout(bundle, LauncherManifest());
  EXPECT_EQ(layout.Resolve("."), bundle);
  // Step by step: "." is dropped, "b/.." cancels out, and the final slash goes, which leaves a/c.
  EXPECT_EQ(layout.Resolve("a/./b/../c/"), bundle / "a" / "c");
  EXPECT_EQ(layout.Executable(), std::nullopt);
}

TEST_F(LaunchSpecTest, ManifestLoadsCaseInsensitivelyWithAnAbsentOrNullExecutable) {
  std::filesystem::create_directories(bundle);
  WriteText(bundle / "runtime-manifest.json",
            R"({"InfoA":"demo","RUNTIMEDIRECTORY":"rt","appFile":"app.dll","executable":null,
                "extraPath":"lib","environment":{"ROOT":"{bundleRoot}"}})");
  const auto layout = RuntimeLayout::Load(bundle);
  EXPECT_EQ(layout.Manifest().infoA, "demo");
  EXPECT_EQ(layout.RuntimeRoot(), bundle / "rt");
  EXPECT_EQ(layout.Executable(), std::nullopt);
  EXPECT_EQ(layout.BuildEnvironment().at("ROOT"), bundle.string());
}

TEST_F(LaunchSpecTest, BadManifestsGiveTheirErrors) {
  std::filesystem::create_directories(bundle);
  // Must run before the manifest is first written below. A missing file keeps its file system
  // error, while bad content becomes InvalidDataError.
  EXPECT_THROW(RuntimeLayout::Load(bundle), std::filesystem::filesystem_error);  // missing
  WriteText(bundle / "runtime-manifest.json", "null");
  EXPECT_THROW(RuntimeLayout::Load(bundle), InvalidDataError);
  // In turn: cut off, an array, an environment that is a list instead of an object, and bytes that
  // are not UTF-8. The message has to name the manifest file in each case.
  for (const char* text : {"{\"appFile\": ", "[1, 2]", "{\"environment\": [\"x\"]}", "\xff\xfe"}) {
    WriteText(bundle / "runtime-manifest.json", text);
    SCOPED_TRACE(text);
    try {
      RuntimeLayout::Load(bundle);
      ADD_FAILURE() << "expected an error";
    } catch (const InvalidDataError& e) {
      EXPECT_NE(std::string(e.what()).find((bundle / "runtime-manifest.json").string()), std::string::npos) << e.what();
    }
  }
}

// What the manifest names is run or loaded: nothing of it may lead out of the runtime.
TEST_F(LaunchSpecTest, ManifestPathsOutsideTheRuntimeAreRefused) {
  std::filesystem::create_directories(bundle);
  for (const char* field : {"executable", "appFile", "runtimeDirectory", "extraPath"}) {
    // A climb out of the bundle, an absolute path, and one that starts inside but ends outside:
    // "a/../../b" steps into a, back to the bundle and then above it.
    for (const char* path : {"../../usr/bin/id", "/usr/bin/id", "a/../../b"}) {
      WriteText(bundle / "runtime-manifest.json", std::string("{\"") + field + "\": \"" + path + "\"}");
      try {
        RuntimeLayout::Load(bundle);
        ADD_FAILURE() << field << " " << path;
      } catch (const InvalidDataError& e) {
        EXPECT_NE(std::string(e.what()).find("points outside the runtime"), std::string::npos) << e.what();
        // The message must say which member is wrong, since the same path is tried in four of
        // them.
        EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
      }
    }
  }
  // A ".." alone is no reason to refuse: bin/../server ends at bundle/server, so it is the
  // resolved path that counts.
  WriteText(bundle / "runtime-manifest.json", R"({"executable": "bin/../server", "runtimeDirectory": "."})");
  EXPECT_EQ(RuntimeLayout::Load(bundle).Executable(), bundle / "server");
}

class ServerConfigTest : public ::testing::Test {
 protected:
  // Runs the writer and parses the file it left. A result that is not valid JSON makes parse
  // throw, which fails the test. Calling it again in the same test works on the existing file,
  // which is how merging and rewriting are checked.
  Json WriteAndRead(const AppSettings& settings = {}) {
    ServerConfigWriter::Write(directory, settings);
    return Json::parse(ReadText(file));
  }
  TemporaryDirectory files;
  // Not created by the fixture, so a test that does not create it relies on Write to do so. Each
  // path is derived from the member above it, which fixes their order.
  std::filesystem::path directory = files / "server" / "config";
  std::filesystem::path file = directory / "serverconfig.json";
};

TEST_F(ServerConfigTest, WritesTheTwentyMembersInOrder) {
  AppSettings settings;
  settings.serverText = "Friday lobby";
  settings.capacity = 12;
  const auto section = WriteAndRead(settings).at("server");
  ASSERT_EQ(section.size(), contract::kConfigMembers.size());
  std::size_t i = 0;
  // Comparing by position works because Json is the ordered variant of nlohmann; the default one
  // would sort the keys by name.
  for (auto it = section.begin(); it != section.end(); ++it, ++i) EXPECT_EQ(it.key(), contract::kConfigMembers[i]);
  EXPECT_EQ(section.at("title"), "Friday lobby");
  EXPECT_EQ(section.at("maxClients"), 12);
  EXPECT_EQ(section.at("reservedSlots"), 0);
  EXPECT_EQ(section.at("autoSave"), true);
  EXPECT_EQ(section.at("debugEvents"), false);
  EXPECT_TRUE(std::filesystem::exists(directory / "banlist.txt"));
  EXPECT_TRUE(std::filesystem::exists(directory / "whitelist.txt"));
}

// The auxiliary files are never created through a link: one planted in the configuration directory pointing
// outside it makes nothing there and is named; a link to a file that exists (a shared list) is left alone.
TEST_F(ServerConfigTest, AnAuxiliaryFileIsNeverCreatedThroughALink) {
  namespace fs = std::filesystem;
  const fs::path outside = files / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(directory);
  WriteText(outside / "shared-whitelist.txt", "ada\n");
  // The target does not exist, so opening this link for creation would make a file outside the
  // directory. The whitelist link below has an existing target, and is accepted.
  fs::create_symlink(outside / "banlist.txt", directory / "banlist.txt");
  fs::create_symlink(outside / "shared-whitelist.txt", directory / "whitelist.txt");
  try {
    ServerConfigWriter::Write(directory, {});
    ADD_FAILURE() << "a link to nothing was taken for the ban list";
  } catch (const fs::filesystem_error& error) {
    // The error carries the path of the link itself; the place it points to appears in the
    // message.
    EXPECT_EQ(error.path1(), directory / "banlist.txt");
    EXPECT_NE(std::string(error.what())
                  .find("will not create the file through the symbolic link there, which "
                        "points to " +
                        (outside / "banlist.txt").string()),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(outside / "banlist.txt"));
  EXPECT_TRUE(fs::is_symlink(directory / "banlist.txt"));

  // With the dangling link gone, the same call succeeds and creates the ban list as an ordinary
  // file.
  fs::remove(directory / "banlist.txt");
  WriteAndRead();
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory / "banlist.txt")));
  EXPECT_TRUE(fs::is_symlink(directory / "whitelist.txt"));
  EXPECT_EQ(ReadText(outside / "shared-whitelist.txt"), "ada\n");
}

// A positive timing value is the warning time in minutes, and the kick comes at six times that: 10
// gives 10 and 60. Zero and negative values use 5 and 30. For INT32_MAX the kick time is
// 12884901882, beyond 32 bits, so the product has to be formed and stored in 64.
TEST_F(ServerConfigTest, IdleMinutesFollowTheTimingValue) {
  struct Case {
    std::int32_t timing;
    std::int64_t warning;
    std::int64_t kick;
  };
  for (const auto& c :
       {Case{0, 5, 30}, Case{10, 10, 60}, Case{-3, 5, 30}, Case{INT32_MAX, INT32_MAX, 6LL * INT32_MAX}}) {
    AppSettings settings;
    settings.timingValue = c.timing;
    const auto section = WriteAndRead(settings).at("server");
    SCOPED_TRACE(c.timing);
    EXPECT_EQ(section.at("idleWarningMinutes").get<std::int64_t>(), c.warning);
    EXPECT_EQ(section.at("idleKickMinutes").get<std::int64_t>(), c.kick);
  }
}

TEST_F(ServerConfigTest, ForeignMembersAndAuxiliaryFileContentsAreKept) {
  std::filesystem::create_directories(directory);
  // Mixes members the writer owns (title, maxClients) with ones it does not know, both inside the
  // section and beside it. The owned ones are overwritten with the current settings, so 99 becomes
  // the default 8 and "old" becomes empty; the unknown ones survive, even one whose value is null.
  WriteText(file, R"({"motd":"hello","server":{"title":"old","custom":[1,2],"maxClients":99},"z":null})");
  WriteText(directory / "banlist.txt", "mallory\n");
  const auto root = WriteAndRead();
  EXPECT_EQ(root.at("motd"), "hello");
  EXPECT_TRUE(root.at("z").is_null());
  EXPECT_EQ(root.at("server").at("custom"), Json::array({1, 2}));
  EXPECT_EQ(root.at("server").at("title"), "");
  EXPECT_EQ(root.at("server").at("maxClients"), 8);
  // An existing list is never emptied; the writer just makes sure that the file is there.
  EXPECT_EQ(ReadText(directory / "banlist.txt"), "mallory\n");
}

TEST_F(ServerConfigTest, AFileThatIsNoObjectBecomesAFreshObject) {
  // The last entry must stay last: the check after the loop reads the "keep" member from the file
  // that it leaves behind.
  const char* broken[] = {"[1, 2, 3]", "{\"server\": ", "", "42", "\xff\xfe{}", R"({"server": "text", "keep": 1})"};
  for (const char* text : broken) {
    std::filesystem::create_directories(directory);
    WriteText(file, text);
    const auto root = WriteAndRead();
    SCOPED_TRACE(text);
    ASSERT_TRUE(root.is_object());
    ASSERT_TRUE(root.at("server").is_object());
    // The rebuilt section holds the known members and nothing from the broken text.
    EXPECT_EQ(root.at("server").size(), contract::kConfigMembers.size());
  }
  // A section that is not an object is replaced; the file's other members stay.
  EXPECT_EQ(WriteAndRead().at("keep"), 1);
}

TEST_F(ServerConfigTest, ATitleThatIsNotUtf8IsWrittenWithReplacements) {
  AppSettings settings;
  // The byte E9 opens a three-byte sequence in UTF-8 that never follows. JSON text has to be
  // UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD, and the write goes through.
  settings.serverText = "caf\xe9";
  EXPECT_EQ(WriteAndRead(settings).at("server").at("title"), "caf\xef\xbf\xbd");
}

TEST_F(ServerConfigTest, AnUnchangedFileIsLeftInPlaceAndAChangedOneIsReplaced) {
  // The durable rewrite goes through a new file and a rename, so a new inode shows that it happened.
  const auto inode = [this] {
    struct stat info {};
    // The path is looked up again at each call, so the number belongs to whichever file holds the
    // name at that moment.
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_ino;
  };
  AppSettings settings;
  settings.serverText = "first";
  WriteAndRead(settings);
  const auto written = inode();
  EXPECT_EQ(WriteAndRead(settings).at("server").at("title"), "first");
  // Same settings, same content: the writer has to compare before it writes, or this second call
  // would produce a new inode.
  EXPECT_EQ(inode(), written);

  settings.serverText = "second";
  EXPECT_EQ(WriteAndRead(settings).at("server").at("title"), "second");
  EXPECT_NE(inode(), written);
}

}  // namespace
}  // namespace quorvel::core
