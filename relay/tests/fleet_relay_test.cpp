// Relay processes of one fleet on a shared PostgreSQL registry: an identity registered on one relay holds on the
// other, a ban given through either relay cuts the device off where it is online, two relays racing to register
// one id let one in, a database lost while running leaves the devices online served, a table an operator holds
// locked holds up no login behind another, and a node name is one relay's at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "postgres_cluster.h"
#include "postgres_session.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/relay/postgres_registry.h"
#include "raw_device.h"
#include "relay_process.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceIdentity;
using protocol::ProtocolMessage;
using protocol::RejectReason;

core::RelayEndpoint EndpointOf(const RelayProcess& relay) { return {"127.0.0.1", relay.Port(), relay.Pin()}; }

// One relay of the fleet, named `node`, with `ports` ports of its own from `firstPort`; its log goes to `log` when
// given.
std::unique_ptr<RelayProcess> StartNode(const core::testing::TemporaryDirectory& dir, const std::string& database,
                                        const std::string& node, int firstPort, Pipe* log = nullptr,
                                        std::vector<std::string> extra = {}, int ports = 21) {
  std::vector<std::string> args = {
      "--registry", database,       "--node",
      node,         "--port-range", std::to_string(firstPort) + "-" + std::to_string(firstPort + ports - 1)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto relay = std::make_unique<RelayProcess>(dir / node, args, log != nullptr ? log->fds[1] : -1);
  if (!relay->ReadStartup()) throw std::runtime_error("relay " + node + " did not start");
  return relay;
}

// How often `what` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool IsRejected(const ProtocolMessage& message, RejectReason reason) {
  const auto* reject = std::get_if<protocol::Reject>(&message);
  return reject != nullptr && reject->reason == reason;
}

int RunCommand(const std::string& arguments) {
  return std::system((std::string(QUORVEL_RELAY_EXE) + " " + arguments + " >/dev/null 2>&1").c_str());
}

class FleetRelayTest : public ::testing::Test {
 protected:
  PostgresCluster cluster_;
  std::string database_ = cluster_.Address();
  core::testing::TemporaryDirectory dir_;
  int base_ = core::testing::FreeLoopbackPort();

  // Relays a and b, and a device online on a.
  void StartBothWithADeviceOnA() {
    a_ = StartNode(dir_, database_, "a", base_);
    b_ = StartNode(dir_, database_, "b", base_ + 30);
    online_ = std::make_unique<HeldDevice>(EndpointOf(*a_), device_);
    ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(online_->answer));
  }
  std::unique_ptr<RelayProcess> a_, b_;
  DeviceIdentity device_ = DeviceIdentity::Create();
  std::unique_ptr<HeldDevice> online_;
};

TEST_F(FleetRelayTest, AnIdentityRegisteredOnOneRelayIsRefusedAnotherSecretOnTheOther) {
  auto a = StartNode(dir_, database_, "a", base_);
  auto b = StartNode(dir_, database_, "b", base_ + 30);
  DeviceIdentity device = DeviceIdentity::Create();
  const auto onA = Introduce(EndpointOf(*a), device);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(onA));
  EXPECT_EQ(std::get<protocol::Welcome>(onA).port, base_);
  const DeviceIdentity impostor(device.Id(), DeviceIdentity::Create().Secret());
  EXPECT_TRUE(IsRejected(Introduce(EndpointOf(*b), impostor), RejectReason::IdentityConflict));
  // The device itself is welcome on b, on a port of b's range.
  const auto onB = Introduce(EndpointOf(*b), device);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(onB));
  EXPECT_EQ(std::get<protocol::Welcome>(onB).port, base_ + 30);
}

TEST_F(FleetRelayTest, ABanIssuedThroughOneRelayClosesTheDevicesConnectionOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartBothWithADeviceOnA());
  HeldDevice& online = *online_;
  const DeviceIdentity& device = device_;
  // The operator's command against the database, as the operator of b gives it.
  ASSERT_EQ(RunCommand("ban " + device.Id().ToString() + " --registry '" + database_ + "' --node b"), 0);
  const auto start = std::chrono::steady_clock::now();
  std::optional<ProtocolMessage> next;
  do {
    next = online.Next(std::chrono::seconds(10));
  } while (next && std::holds_alternative<protocol::Ping>(*next));
  EXPECT_FALSE(next.has_value()) << "the connection on a was closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(IsRejected(Introduce(EndpointOf(*b_), device), RejectReason::Banned));
}

TEST_F(FleetRelayTest, TwoDevicesRacingToRegisterOneIdOnTwoRelaysLetExactlyOneIn) {
  // Every round registers from 127.0.0.1: more than the default burst of new devices from one address.
  auto a = StartNode(dir_, database_, "a", base_, nullptr, {"--registration-burst", "100"});
  auto b = StartNode(dir_, database_, "b", base_ + 30, nullptr, {"--registration-burst", "100"});
  for (int round = 0; round < 8; ++round) {
    const DeviceIdentity first = DeviceIdentity::Create();
    const DeviceIdentity second(first.Id(), DeviceIdentity::Create().Secret());
    std::atomic<int> ready{0};
    ProtocolMessage onA, onB;
    auto claim = [&](const RelayProcess& relay, const DeviceIdentity& claimant, ProtocolMessage& out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      out = Introduce(EndpointOf(relay), claimant);
    };
    std::thread ta([&] { claim(*a, first, onA); });
    std::thread tb([&] { claim(*b, second, onB); });
    ta.join();
    tb.join();
    const bool aIn = std::holds_alternative<protocol::Welcome>(onA);
    const bool bIn = std::holds_alternative<protocol::Welcome>(onB);
    ASSERT_NE(aIn, bIn) << "round " << round;
    EXPECT_TRUE(IsRejected(aIn ? onB : onA, RejectReason::IdentityConflict)) << "round " << round;
  }
}

// The registry is called on a lane of its own: while a hello waits on a database that has stopped answering, the
// relay's threads and its lock are free, and a device online gets its remote clients at once.
TEST_F(FleetRelayTest, ADatabaseThatHangsHoldsUpHellosButNotTheDevicesOnline) {
  Pipe log;
  auto a = StartNode(dir_, database_, "a", base_, &log);
  HeldDevice online(EndpointOf(*a), device_);
  const auto* welcome = std::get_if<protocol::Welcome>(&online.answer);
  ASSERT_NE(welcome, nullptr);
  const FrozenRegistryBackend frozen(database_);
  ASSERT_TRUE(frozen.Frozen());
  ProtocolMessage newcomer;
  std::thread hello([&] { newcomer = Introduce(EndpointOf(*a), DeviceIdentity::Create()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its admission now waits on the database
  asio::io_context io;
  auto remote = ConnectRemote(io, welcome->port);
  const auto asked = std::chrono::steady_clock::now();
  std::optional<ProtocolMessage> next;
  try {
    do {
      next = online.Next(std::chrono::seconds(2));
    } while (next && std::holds_alternative<protocol::Ping>(*next));
  } catch (const protocol::TimeoutError&) {
    ADD_FAILURE() << "the remote client was not announced within 2 s";
  }
  const auto announcedAfter = std::chrono::steady_clock::now() - asked;
  hello.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::OpenStream>(*next));
  EXPECT_LT(announcedAfter, std::chrono::seconds(1));
  // The database's time limit ran out: the newcomer is told to come back later.
  EXPECT_TRUE(IsRejected(newcomer, RejectReason::RelayFull));
}

TEST_F(FleetRelayTest, ADatabaseLostWhileRunningRefusesNewDevicesAndKeepsTheOnlineOnes) {
  Pipe log;
  auto a = StartNode(dir_, database_, "a", base_, &log);
  DeviceIdentity device = DeviceIdentity::Create();
  HeldDevice online(EndpointOf(*a), device);
  const auto* welcome = std::get_if<protocol::Welcome>(&online.answer);
  ASSERT_NE(welcome, nullptr);
  DeviceIdentity leaving = DeviceIdentity::Create();
  auto leavingDevice = std::make_unique<HeldDevice>(EndpointOf(*a), leaving);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(leavingDevice->answer));

  cluster_.Stop();
  // One device leaves while its going cannot be recorded.
  leavingDevice.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(IsRejected(Introduce(EndpointOf(*a), DeviceIdentity::Create()), RejectReason::RelayFull)) << i;
  }
  EXPECT_TRUE(IsRejected(Introduce(EndpointOf(*a), device), RejectReason::RelayFull)) << "not even a known one";
  // The device online is still served: a remote client at its public port is announced to it.
  asio::io_context io;
  auto remote = ConnectRemote(io, welcome->port);
  std::optional<ProtocolMessage> next;
  do {
    next = online.Next(std::chrono::seconds(5));
  } while (next && std::holds_alternative<protocol::Ping>(*next));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::OpenStream>(*next));

  cluster_.Start();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(*a), DeviceIdentity::Create()));
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(back);
  // Once back, the online marks are those of the devices served.
  const std::string listing = (dir_ / "devices.json").string();
  ASSERT_EQ(
      std::system(
          (std::string(QUORVEL_RELAY_EXE) + " devices --json --registry '" + database_ + "' > " + listing).c_str()),
      0);
  const std::string json = core::testing::ReadText(listing);
  for (const auto& [who, online] :
       {std::pair{device.Id().ToString(), true}, std::pair{leaving.Id().ToString(), false}}) {
    const auto at = json.find("\"id\":\"" + who + "\"");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string line = json.substr(at, json.find('\n', at) - at);
    EXPECT_NE(line.find(online ? "\"online\":true" : "\"online\":false"), std::string::npos) << line;
  }
  // Said once every kind of call that failed meanwhile has worked again (the count every 5 s the last).
  EXPECT_TRUE(log.WaitFor("the registry can be used again", 10s));
  a->Kill(SIGTERM);
  const std::string text = log.ReadAll();
  EXPECT_EQ(Count(text, "the registry cannot be used"), 1u) << text;
  EXPECT_EQ(Count(text, "the registry can be used again"), 1u) << text;
}

// The operator's transaction holds the reservations locked, so every online mark waits out the lock time limit:
// the devices logging in meanwhile are each answered at once all the same, none can be forgotten while its mark
// is owed, and the marks are written once the lock has gone.
TEST_F(FleetRelayTest, ATableAnOperatorHoldsLockedHoldsUpNoLoginBehindAnother) {
  Pipe log;
  constexpr int kDevices = 20;
  // Room to spare: the test's own connections may hold a port or two of the range.
  auto a = StartNode(dir_, database_, "a", base_, &log,
                     {"--registration-burst", "100", "--registry-retry-interval-ms", "100"}, 2 * kDevices);
  std::vector<DeviceIdentity> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(DeviceIdentity::Create());
    ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(*a), devices.back()))) << i;
  }
  // Each gone again, its port let go, before they come back.
  PostgresRegistry operatorView(database_, "", RegistryLimits{});
  const auto onlineCount = [&] {
    const auto listed = operatorView.Devices();
    return std::count_if(listed.begin(), listed.end(), [](const DeviceRecord& d) { return d.online; });
  };
  ASSERT_TRUE(WaitUntil([&] { return onlineCount() == 0; }, 10s));
  SqlSession operatorSession(database_);
  ASSERT_TRUE(operatorSession.Run("BEGIN; LOCK TABLE quorvel_reservations IN EXCLUSIVE MODE"));

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<HeldDevice>> online(kDevices);
  std::vector<std::chrono::steady_clock::duration> answeredAfter(kDevices);
  std::vector<std::thread> logins;
  for (int i = 0; i < kDevices; ++i) {
    logins.emplace_back([&, i] {
      try {
        online[i] = std::make_unique<HeldDevice>(EndpointOf(*a), devices[i], PostgresRegistry::kLockTimeout + 2s);
        answeredAfter[i] = std::chrono::steady_clock::now() - start;
      } catch (const protocol::TimeoutError&) {
        // no answer: told below
      }
    });
  }
  for (auto& login : logins) login.join();
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_NE(online[i], nullptr) << "device " << i << " got no answer";
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(online[i]->answer)) << i;
    EXPECT_LT(answeredAfter[i], PostgresRegistry::kLockTimeout) << "device " << i << " waited behind the lock";
  }

  // The marks have waited out the lock time limit; then the operator's transaction ends.
  ASSERT_TRUE(log.WaitFor("the registry cannot be used", 10s));
  ASSERT_TRUE(operatorSession.Run("ROLLBACK"));
  EXPECT_EQ(operatorView.Forget(devices.front().Id()), ForgetOutcome::Online) << "served, its mark owed or written";
  const bool allMarked = WaitUntil([&] { return onlineCount() == kDevices; }, 10s);
  EXPECT_TRUE(allMarked);
  // The relay's other calls (saying it runs, reading the bans) worked all the while: only the marks tell.
  ASSERT_TRUE(log.WaitFor("the registry can be used again", 10s));
  a->Kill(SIGTERM);
  const std::string text = log.ReadAll();
  EXPECT_EQ(Count(text, "the registry cannot be used"), 1u) << text;
  EXPECT_EQ(Count(text, "the registry can be used again"), 1u) << text;
}

TEST_F(FleetRelayTest, ASecondRelayOfTheSameNameIsRefusedAndOneKilledGivesTheNameUpAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartBothWithADeviceOnA());
  Pipe errors;
  RelayProcess second(dir_ / "a-elsewhere",
                      {"--registry", database_, "--node", "a", "--node-claim-wait-ms", "200", "--port-range",
                       std::to_string(base_ + 60) + "-" + std::to_string(base_ + 80)},
                      errors.fds[1]);
  const auto code = second.WaitExit(10s);
  ASSERT_TRUE(code.has_value()) << "a second relay named a runs";
  EXPECT_NE(*code, 0);
  const std::string said = errors.ReadAll();
  EXPECT_NE(said.find("the node name a is in use"), std::string::npos) << said;
  // The first one's marks are untouched: its device is listed online there and cannot be forgotten.
  PostgresRegistry operatorView(database_, "", RegistryLimits{});
  EXPECT_EQ(operatorView.Find(device_.Id())->onlineAt, std::vector<std::string>{"a"});
  EXPECT_EQ(operatorView.Forget(device_.Id()), ForgetOutcome::Online);
  EXPECT_TRUE(a_->Running());

  // Killed outright, it lets go of the name with its connection: started again at once, it starts, without
  // waiting for the name.
  online_.reset();
  a_->Kill(SIGKILL);
  a_ = StartNode(dir_, database_, "a", base_, nullptr, {"--node-claim-wait-ms", "0"});
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(EndpointOf(*a_), device_)));
}

TEST_F(FleetRelayTest, AnUnreachableOrMalformedRegistryEndsTheStartWithAClearError) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--registry", "postgresql://relay:hunter2@/nowhere?host=" + (dir_ / "none").string(), "--node", "a"},
       "cannot reach the registry postgresql://relay:***@/nowhere"},
      {{"--registry", database_}, "--registry needs --node"},
      {{"--registry", database_, "--node", "a b"}, "is not a node name"},
      {{"--node", "a"}, "--node is for a relay with --registry"},
  };
  for (const auto& c : cases) {
    Pipe errors;
    RelayProcess relay(dir_ / "state", c.args, errors.fds[1]);
    const auto code = relay.WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << c.said;
    EXPECT_NE(*code, 0) << c.said;
    const std::string text = errors.ReadAll();
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST_F(FleetRelayTest, TheOperatorsListingShowsTheFleet) {
  ASSERT_NO_FATAL_FAILURE(StartBothWithADeviceOnA());
  const DeviceIdentity& device = device_;
  const std::string out = (dir_ / "devices.json").string();
  ASSERT_EQ(
      std::system((std::string(QUORVEL_RELAY_EXE) + " devices --json --registry '" + database_ + "' --node a > " + out)
                      .c_str()),
      0);
  const std::string json = core::testing::ReadText(out);
  EXPECT_NE(json.find("\"id\":\"" + device.Id().ToString() + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"port\":" + std::to_string(base_)), std::string::npos) << json;
  EXPECT_NE(json.find("\"onlineAt\":[\"a\"]"), std::string::npos) << json;
  EXPECT_NE(RunCommand("devices --registry '" + database_ + "' --state-dir " + (dir_ / "a").string()), 0)
      << "one registry or the other, not both";
  EXPECT_NE(RunCommand("devices"), 0) << "no registry named";
}

}  // namespace
}  // namespace quorvel::relay::testing
