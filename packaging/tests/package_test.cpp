// The two Debian packages of this build, unpacked into one root by the PackageBuild fixture: a full hosting round
// run from that root alone, the package checkers, and what a user sees when a file of the installation is missing.
#include <cstdlib>
#include <fstream>

#include "host_fixture.h"

namespace quorvel::e2e {
namespace {

const fs::path kPackages = QUORVEL_PACKAGES;
const fs::path kRoot = QUORVEL_PACKAGE_ROOT;

struct Outcome {
  int status = -1;  // the exit code, or -1 when the program did not end normally in time
  std::string output;
};

// Runs `program` with `arguments`; its standard output and error together.
Outcome RunProgram(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path errors = scratch / (program.filename().string() + ".err");
  ChildProcess child(program, arguments, errors);
  Outcome outcome;
  const auto deadline = Clock::now() + kStepTimeout;
  while (auto line = child.ReadLine(deadline)) outcome.output += *line + "\n";
  const auto status = child.WaitForExit(kStepTimeout);
  if (status && WIFEXITED(*status)) outcome.status = WEXITSTATUS(*status);
  outcome.output += ReadText(errors);
  return outcome;
}

fs::path Package(const std::string& name) { return kPackages / (name + "_" + QUORVEL_VERSION + "_amd64.deb"); }

// A copy of the installation's host and launcher without the rest, as a user's broken install would be.
void CopyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class PackageTest : public HostFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kRoot / "usr/bin/quorvel-host")) << "the PackageBuild fixture did not unpack " << kRoot;
    bin_ = kRoot / "usr/bin";
    useTestBundle_ = false;
  }
};

// Everything from the unpacked root: its relay, its host with the bundle it brings, and a person who joins through
// the public port.
TEST_F(PackageTest, TheInstalledProgramsHostAServerThatPeopleJoin) {
  const std::string relay = StartRelay();
  StartHost(AddProfile("Packaged lobby"), relay);
  const auto online = WaitForSnapshot(RunningOnline);
  ASSERT_TRUE(online) << Transcript();
  LobbyClient ada((*online)["tunnel"]["port"].get<int>(), "ada");
  ASSERT_TRUE(WaitForSnapshot(NamesHold("ada"))) << Transcript();
  // The server was unpacked from the installed bundle, into the data directory, and runs from there.
  const auto server = DemoServerChildOf(host_->Pid());
  ASSERT_TRUE(server) << Transcript();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*server) + "/exe").string().rfind(data_.string(), 0), 0u);
  host_->Signal(SIGTERM);
  EXPECT_EQ(HostExit(), 0) << Transcript();
}

TEST_F(PackageTest, TheDesktopApplicationStartsFromTheInstallation) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  ::setenv("QUORVEL_EXIT_AFTER_FIRST_FRAME", "1", 1);
  const Outcome app = RunProgram(kRoot / "usr/bin/quorvel", {"--data-dir", (dir_ / "app").string()}, dir_.Path());
  ::unsetenv("QUORVEL_EXIT_AFTER_FIRST_FRAME");
  EXPECT_EQ(app.status, 0) << app.output;
  EXPECT_NE(app.output.find("first frame"), std::string::npos) << app.output;
}

TEST_F(PackageTest, LintianFindsNoErrors) {
  const Outcome lintian =
      RunProgram("/usr/bin/lintian",
                 {"--fail-on", "error", "--allow-root", Package("quorvel").string(), Package("quorvel-relay").string()},
                 dir_.Path());
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  EXPECT_EQ(lintian.output.find("\nE: "), std::string::npos) << lintian.output;
}

TEST_F(PackageTest, TheDesktopEntryMetainfoAndServiceAreValid) {
  const Outcome entry =
      RunProgram("/usr/bin/desktop-file-validate",
                 {(kRoot / "usr/share/applications/net.quorvel.Quorvel.desktop").string()}, dir_.Path());
  EXPECT_EQ(entry.status, 0) << entry.output;
  const Outcome metainfo = RunProgram(
      "/usr/bin/appstreamcli",
      {"validate", "--no-net", (kRoot / "usr/share/metainfo/net.quorvel.Quorvel.metainfo.xml").string()}, dir_.Path());
  EXPECT_EQ(metainfo.status, 0) << metainfo.output;
  // systemd-analyze looks for the program on this machine: a copy of the unit runs the unpacked one instead, and
  // finds its man page in the unpacked root.
  const fs::path unitFile = kRoot / "lib/systemd/system/quorvel-relay.service";
  std::string unit = ReadText(unitFile);
  const std::string program = "/usr/bin/quorvel-relay";
  ASSERT_NE(unit.find("ExecStart=" + program), std::string::npos) << unit;
  unit.replace(unit.find(program), program.size(), (kRoot / "usr/bin/quorvel-relay").string());
  core::testing::WriteText(dir_ / "quorvel-relay.service", unit);
  ::setenv("MANPATH", (kRoot / "usr/share/man").c_str(), 1);
  const Outcome service =
      RunProgram("/usr/bin/systemd-analyze", {"verify", (dir_ / "quorvel-relay.service").string()}, dir_.Path());
  ::unsetenv("MANPATH");
  EXPECT_EQ(service.status, 0) << service.output;
  for (const char* setting :
       {"DynamicUser=yes", "StateDirectory=quorvel-relay", "EnvironmentFile=-/etc/default/quorvel-relay",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
        "RestrictAddressFamilies=", "SystemCallFilter="}) {
    EXPECT_NE(unit.find(setting), std::string::npos) << setting;
  }
  EXPECT_TRUE(fs::is_regular_file(kRoot / "etc/default/quorvel-relay"));
}

// The packages name what the application loads at run time, not only what it links to.
TEST_F(PackageTest, TheApplicationDependsOnTheQmlModulesItImports) {
  const Outcome fields =
      RunProgram("/usr/bin/dpkg-deb", {"--field", Package("quorvel").string(), "Depends"}, dir_.Path());
  ASSERT_EQ(fields.status, 0) << fields.output;
  for (const char* package : {"libqt6quick6", "qml6-module-qtquick", "qml6-module-qtquick-controls",
                              "qml6-module-qtquick-layouts", "libssl3"}) {
    EXPECT_NE(fields.output.find(package), std::string::npos) << package << " missing from: " << fields.output;
  }
  const Outcome relay =
      RunProgram("/usr/bin/dpkg-deb", {"--field", Package("quorvel-relay").string(), "Depends"}, dir_.Path());
  EXPECT_EQ(relay.output.find("qt6"), std::string::npos) << "the relay needs no Qt: " << relay.output;
}

// Each man page is made from its program's --help and its subcommands' --help: their options are in the page.
TEST_F(PackageTest, EveryProgramHasAManPageMadeFromItsHelp) {
  const std::pair<const char*, std::vector<std::string>> pages[] = {
      {"quorvel", {"screenshot"}},
      {"quorvel-host", {"data\\-dir", "quorvel-host host", "stop-timeout", "quorvel-host settings set"}},
      {"quorvel-relay", {"public\\-host"}}};
  for (const auto& [program, texts] : pages) {
    SCOPED_TRACE(program);
    const fs::path page = kRoot / "usr/share/man/man1" / (std::string(program) + ".1.gz");
    ASSERT_TRUE(fs::is_regular_file(page));
    const Outcome text = RunProgram("/usr/bin/zcat", {page.string()}, dir_.Path());
    for (const std::string& expected : texts) EXPECT_NE(text.output.find(expected), std::string::npos) << expected;
  }
}

// A host copied without the bundle it comes with: the message names the file that is missing.
TEST_F(PackageTest, AMissingBundleIsNamed) {
  const fs::path broken = dir_ / "broken";
  CopyFile(kRoot / "usr/bin/quorvel-host", broken / "usr/bin/quorvel-host");
  CopyFile(kRoot / "usr/lib/quorvel/launcher", broken / "usr/lib/quorvel/launcher");
  bin_ = broken / "usr/bin";
  const std::string profile = AddProfile("No bundle");
  const Outcome host = RunProgram(bin_ / "quorvel-host", {"--data-dir", data_.string(), "host", profile}, dir_.Path());
  EXPECT_EQ(host.status, 1) << host.output;
  EXPECT_NE(host.output.find((broken / "usr/share/quorvel/runtime-bundle.zip").string()), std::string::npos)
      << host.output;
}

}  // namespace
}  // namespace quorvel::e2e
