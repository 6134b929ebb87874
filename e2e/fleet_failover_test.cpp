// A device that fails over: quorvel-host with two relays of one fleet (a throwaway PostgreSQL registry) hosts the
// demo server through the first; that relay is killed; the device comes online on the second, a remote client
// joins through the second's public address, and the server ran on throughout with everything it was told.
#include <sys/resource.h>

#include <thread>

#include "host_fixture.h"
#include "postgres_cluster.h"

namespace quorvel::e2e {
namespace {

using FleetFailoverTest = HostFixture;

// The files below `directory` that hold `text`.
std::vector<fs::path> FilesHolding(const fs::path& directory, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(directory, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (ReadText(entry.path()).find(text) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

TEST_F(FleetFailoverTest, TheDeviceMovesToTheNextRelayWhenItsRelayDiesAndTheServerKeepsItsData) {
  relay::testing::PostgresCluster cluster;
  std::unique_ptr<ChildProcess> relayA, relayB;
  const std::string a = StartRelayAs("relay-a", {"--registry", cluster.Address(), "--node", "a"}, relayA);
  const std::string b = StartRelayAs("relay-b", {"--registry", cluster.Address(), "--node", "b"}, relayB);
  const std::string id = AddProfile("Fleet lobby");
  StartHost(id, a + "," + b);

  const auto onA = WaitForSnapshot(RunningOnline);
  ASSERT_TRUE(onA) << Transcript();
  const int portOnA = (*onA)["tunnel"]["port"];
  {
    LobbyClient ada(portOnA, "ada");
    ASSERT_TRUE(WaitForSnapshot(NamesHold("ada"))) << Transcript();
    ada.Say("said through relay a");
    // ada's line reaches the server before her relay dies with her connection.
    std::this_thread::sleep_for(500ms);
    relayA->Signal(SIGKILL);
  }

  // Online again, through b: a public address on b's ports.
  const auto onB = WaitForSnapshot([portOnA](const Json& s) {
    return RunningOnline(s) && s["tunnel"]["kind"] == "TunnelOnline" && s["tunnel"].value("port", 0) != portOnA;
  });
  ASSERT_TRUE(onB) << Transcript();
  const int portOnB = (*onB)["tunnel"]["port"];
  EXPECT_EQ((*onB)["publicAddress"], "127.0.0.1:" + std::to_string(portOnB));
  {
    LobbyClient grace(portOnB, "grace");
    ASSERT_TRUE(WaitForSnapshot(NamesHold("grace"))) << Transcript();
    grace.Say("said through relay b");
    std::this_thread::sleep_for(500ms);
  }
  // A graceful stop saves the server's data: both lines are in it.
  host_->Signal(SIGTERM);
  const auto status = host_->WaitForExit(kStepTimeout);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Transcript();
  const auto holdingA = FilesHolding(data_, "said through relay a");
  ASSERT_EQ(holdingA.size(), 1u) << Transcript();
  const Json data = Json::parse(ReadText(holdingA.front()), nullptr, false);
  ASSERT_TRUE(data.is_object()) << ReadText(holdingA.front());
  EXPECT_NE(data.dump().find("said through relay b"), std::string::npos) << data.dump();
  // One start: the server ran on through the fail-over; two joins and two lines, none lost.
  EXPECT_EQ(data["counters"], (Json{{"starts", 1}, {"joins", 2}, {"messages", 2}})) << data.dump();
}

}  // namespace
}  // namespace quorvel::e2e
