// The registry's contract, which the SQLite file of one relay and the PostgreSQL database of a fleet both keep;
// then what only a fleet has: relays sharing identities and bans, each with its own ports, and registrations
// racing across relays.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "postgres_cluster.h"
#include "postgres_session.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/sqlite_registry.h"
#include "registry_test_support.h"
#include "relay_fixture.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceIdentity;

constexpr std::uint16_t kFirst = 41000, kLast = 41001;
// One cluster for every test of this process, made when the first test needs it and stopped at the end, a
// failed test included; each test takes a database of its own.
std::unique_ptr<PostgresCluster>& SharedCluster() {
  static std::unique_ptr<PostgresCluster> cluster;
  return cluster;
}

PostgresCluster& Cluster() {
  if (!SharedCluster()) SharedCluster() = std::make_unique<PostgresCluster>();
  return *SharedCluster();
}

class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { SharedCluster().reset(); }
};

std::string FreshDatabase() {
  static std::atomic<int> next{0};
  return Cluster().CreateDatabase("registry" + std::to_string(next++));
}

// A registry of either kind, opened on a fresh store; Reopen gives another handle on the same store (another
// process of the same relay, or after a restart).
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual std::unique_ptr<DeviceRegistry> Open(RegistryLimits limits, DeviceRegistry::Clock clock) = 0;
};

class SqliteStore : public RegistryStore {
 public:
  std::unique_ptr<DeviceRegistry> Open(RegistryLimits limits, DeviceRegistry::Clock clock) override {
    return std::make_unique<SqliteRegistry>(dir_ / "relay.db", limits, std::move(clock));
  }

 private:
  core::testing::TemporaryDirectory dir_;
};

class PostgresStore : public RegistryStore {
 public:
  std::unique_ptr<DeviceRegistry> Open(RegistryLimits limits, DeviceRegistry::Clock clock) override {
    return std::make_unique<PostgresRegistry>(database_, "node-a", limits, std::move(clock));
  }

 private:
  std::string database_ = FreshDatabase();
};

class RegistryContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<DeviceRegistry> Open(int maxDevices = 10,
                                       DeviceRegistry::Clock clock = std::chrono::system_clock::now) {
    return store_->Open(RegistryLimits{kFirst, kLast, maxDevices, std::chrono::hours(24 * 7)}, std::move(clock));
  }
  std::unique_ptr<RegistryStore> store_ = GetParam() == "sqlite"
                                              ? std::unique_ptr<RegistryStore>(std::make_unique<SqliteStore>())
                                              : std::unique_ptr<RegistryStore>(std::make_unique<PostgresStore>());
};

TEST_P(RegistryContractTest, TheFirstHelloRegistersAndOnlyTheSameSecretComesBackToTheSamePort) {
  auto registry = Open();
  DeviceIdentity a = DeviceIdentity::Create(), b = DeviceIdentity::Create();
  EXPECT_FALSE(registry->Knows(a.Id()));
  const Admission first = AdmitNew(*registry, a);
  EXPECT_EQ(first.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(first.port, kFirst);
  EXPECT_TRUE(registry->Knows(a.Id()));
  EXPECT_EQ(AdmitNew(*registry, b).port, kLast);
  EXPECT_EQ(registry->Admit(a.Id(), b.Secret(), kAnyPortIsFree).outcome, AdmitOutcome::IdentityConflict);

  // Another handle on the same store (a restart) keeps identities and ports.
  registry.reset();
  auto again = Open();
  EXPECT_EQ(AdmitNew(*again, a).port, kFirst);
  EXPECT_EQ(AdmitNew(*again, b).port, kLast);
  EXPECT_EQ(again->DeviceCount(), 2);
  EXPECT_EQ(again->ReservationCount(), 2);
  EXPECT_EQ(again->ReservedPort(a.Id()), kFirst);
}

TEST_P(RegistryContractTest, AReservationLapsesAfterItsDeviceHasBeenAwayLongEnough) {
  Clock clock;
  auto registry = Open(10, clock.Function());
  DeviceIdentity a = DeviceIdentity::Create(), b = DeviceIdentity::Create(), c = DeviceIdentity::Create();
  EXPECT_EQ(AdmitNew(*registry, a).port, kFirst);
  EXPECT_EQ(AdmitNew(*registry, b).port, kLast);
  EXPECT_EQ(AdmitNew(*registry, c).outcome, AdmitOutcome::NoFreePort);
  EXPECT_FALSE(registry->Knows(c.Id())) << "a device refused for want of a port is not registered";

  // Eight days on: b was seen a day ago, a not since.
  clock.now += std::chrono::hours(24 * 7);
  registry->Touch({b.Id().ToString()});
  clock.now += std::chrono::hours(24);
  EXPECT_EQ(registry->ReservationCount(), 1);
  EXPECT_EQ(registry->ReservedPort(a.Id()), std::nullopt);
  Admission forC = AdmitNew(*registry, c);
  EXPECT_EQ(forC.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(forC.port, kFirst);
  // a comes back: still known by its secret, but both ports are reserved by devices seen since.
  EXPECT_EQ(AdmitNew(*registry, a).outcome, AdmitOutcome::NoFreePort);
  EXPECT_EQ(registry->Admit(a.Id(), DeviceIdentity::Create().Secret(), kAnyPortIsFree).outcome,
            AdmitOutcome::IdentityConflict);
  EXPECT_EQ(registry->DeviceCount(), 3);
}

TEST_P(RegistryContractTest, APortHeldByAnotherProgramGetsAStandInAndTheReservationStays) {
  auto registry = Open();
  DeviceIdentity a = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(*registry, a).port, kFirst);
  Admission busy = registry->Admit(a.Id(), a.Secret(), [](std::uint16_t port) { return port != kFirst; });
  EXPECT_EQ(busy.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(busy.port, kLast);
  EXPECT_EQ(busy.registeredPort, kFirst);
  EXPECT_EQ(registry->ReservedPort(a.Id()), kFirst);
  EXPECT_EQ(AdmitNew(*registry, a).port, kFirst);
}

TEST_P(RegistryContractTest, AFullRegistryRefusesNewcomersButNotItsDevices) {
  auto registry = Open(1);
  DeviceIdentity a = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(*registry, a).outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(AdmitNew(*registry, DeviceIdentity::Create()).outcome, AdmitOutcome::RegistryFull);
  EXPECT_EQ(AdmitNew(*registry, a).outcome, AdmitOutcome::Admitted);
}

TEST_P(RegistryContractTest, BansOnlineMarksListingAndForgetting) {
  auto registry = Open();
  DeviceIdentity a = DeviceIdentity::Create(), b = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(*registry, a).outcome, AdmitOutcome::Admitted);
  ASSERT_EQ(AdmitNew(*registry, b).outcome, AdmitOutcome::Admitted);

  EXPECT_TRUE(registry->SetBanned(a.Id(), true));
  EXPECT_FALSE(registry->SetBanned(DeviceIdentity::Create().Id(), true)) << "an unknown device";
  EXPECT_EQ(registry->BannedIds(), std::set<std::string>{a.Id().ToString()});
  EXPECT_EQ(AdmitNew(*registry, a).outcome, AdmitOutcome::Banned);
  EXPECT_EQ(registry->Admit(a.Id(), b.Secret(), kAnyPortIsFree).outcome, AdmitOutcome::IdentityConflict)
      << "a wrong secret learns nothing of the ban";

  registry->SetOnline(b.Id().ToString(), true);
  const auto devices = registry->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].idHex, a.Id().ToString());
  EXPECT_EQ(devices[0].port, kFirst);
  EXPECT_TRUE(devices[0].banned);
  EXPECT_FALSE(devices[0].online);
  EXPECT_TRUE(devices[0].firstSeen.has_value());
  EXPECT_EQ(devices[1].idHex, b.Id().ToString());
  EXPECT_TRUE(devices[1].online);
  EXPECT_FALSE(devices[1].banned);

  EXPECT_EQ(registry->Forget(b.Id()), ForgetOutcome::Online);
  registry->ClearOnline();
  EXPECT_EQ(registry->Forget(b.Id()), ForgetOutcome::Forgotten);
  EXPECT_EQ(registry->Forget(b.Id()), ForgetOutcome::Unknown);
  EXPECT_FALSE(registry->Find(b.Id()).has_value());
  EXPECT_TRUE(registry->SetBanned(a.Id(), false));
  EXPECT_EQ(AdmitNew(*registry, a).port, kFirst);
  // b's port is free again: a newcomer takes it.
  EXPECT_EQ(AdmitNew(*registry, DeviceIdentity::Create()).port, kLast);
}

TEST_P(RegistryContractTest, ANewDevicesPortGoesBackToThePoolUnlessItComesBackOrStaysOnline) {
  Clock clock;
  auto registry = store_->Open(RegistryLimits{kFirst, kLast, 10, std::chrono::hours(24 * 7), std::chrono::hours(1)},
                               clock.Function());
  DeviceIdentity back = DeviceIdentity::Create(), gone = DeviceIdentity::Create(), honest = DeviceIdentity::Create();
  const Admission first = AdmitNew(*registry, back);
  EXPECT_TRUE(first.provisional);
  const std::uint16_t gonePort = AdmitNew(*registry, gone).port;
  EXPECT_EQ(AdmitNew(*registry, honest).outcome, AdmitOutcome::NoFreePort);

  // Half an hour on, one device comes back: the admission only reads, and once the relay has written that it came
  // back, its port is its own. The other never does.
  clock.now += 30min;
  const Admission again = AdmitNew(*registry, back);
  EXPECT_EQ(again.port, first.port);
  EXPECT_TRUE(again.cameBack);
  registry->ConfirmReservation(back.Id().ToString());
  clock.now += 31min;
  EXPECT_EQ(registry->ReservationCount(), 1);
  EXPECT_EQ(registry->ReservedPort(gone.Id()), std::nullopt);
  EXPECT_EQ(registry->ReservedPort(back.Id()), first.port);
  const Admission honestIn = AdmitNew(*registry, honest);
  EXPECT_EQ(honestIn.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(honestIn.port, gonePort);
  // The one that went stays registered, by its secret; its port is another's now.
  EXPECT_EQ(registry->Admit(gone.Id(), back.Secret(), kAnyPortIsFree).outcome, AdmitOutcome::IdentityConflict);
  EXPECT_EQ(AdmitNew(*registry, gone).outcome, AdmitOutcome::NoFreePort);

  // A device online long enough keeps its port too.
  registry->ConfirmReservation(honest.Id().ToString());
  clock.now += std::chrono::hours(2);
  EXPECT_EQ(registry->ReservationCount(), 2);
  EXPECT_EQ(AdmitNew(*registry, DeviceIdentity::Create()).outcome, AdmitOutcome::NoFreePort);
  EXPECT_EQ(AdmitNew(*registry, honest).port, gonePort);
}

TEST_P(RegistryContractTest, ADeviceBackToAProvisionalPortThatAnotherProgramHoldsIsAdmittedByReading) {
  Clock clock;
  auto registry = store_->Open(RegistryLimits{kFirst, kLast, 10, std::chrono::hours(24 * 7), std::chrono::hours(1)},
                               clock.Function());
  DeviceIdentity device = DeviceIdentity::Create();
  ASSERT_TRUE(AdmitNew(*registry, device).provisional);
  // It comes back while another program holds its port: a stand-in, and its coming back is left to the relay to
  // write with its online mark, as at any other return.
  clock.now += 30min;
  const Admission back =
      registry->Admit(device.Id(), device.Secret(), [](std::uint16_t port) { return port != kFirst; });
  EXPECT_EQ(back.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(back.port, kLast);
  EXPECT_EQ(back.registeredPort, kFirst);
  EXPECT_TRUE(back.cameBack);
  registry->ConfirmReservation(device.Id().ToString());
  clock.now += std::chrono::hours(2);
  EXPECT_EQ(registry->ReservedPort(device.Id()), kFirst);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RegistryContractTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---- What only a fleet has ----

TEST(FleetRegistryTest, RelaysShareIdentitiesAndBansAndEachHandsOutItsOwnPorts) {
  const std::string database = FreshDatabase();
  auto a = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41009, 10});
  auto b = std::make_unique<PostgresRegistry>(database, "b", RegistryLimits{42000, 42009, 10});
  DeviceIdentity one = DeviceIdentity::Create(), two = DeviceIdentity::Create();
  EXPECT_EQ(AdmitNew(*a, one).port, 41000);
  EXPECT_TRUE(b->Knows(one.Id()));
  EXPECT_EQ(b->Admit(one.Id(), two.Secret(), kAnyPortIsFree).outcome, AdmitOutcome::IdentityConflict);
  EXPECT_EQ(AdmitNew(*b, two).port, 42000);
  EXPECT_EQ(AdmitNew(*b, one).port, 42001) << "the same device on the other relay: a port from that relay's range";
  EXPECT_EQ(AdmitNew(*a, two).port, 41001);
  // Sticky per device and relay, across a restart of either.
  a = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41009, 10});
  EXPECT_EQ(AdmitNew(*a, one).port, 41000);
  EXPECT_EQ(AdmitNew(*b, one).port, 42001);
  EXPECT_EQ(a->DeviceCount(), 2);
  EXPECT_EQ(b->ReservationCount(), 2);

  // A ban given through one relay holds on the other.
  EXPECT_TRUE(b->SetBanned(one.Id(), true));
  EXPECT_EQ(a->BannedIds(), std::set<std::string>{one.Id().ToString()});
  EXPECT_EQ(AdmitNew(*a, one).outcome, AdmitOutcome::Banned);

  // The listing: each relay shows its own port, and where the device is online.
  a->SetOnline(two.Id().ToString(), true);
  b->SetOnline(two.Id().ToString(), true);
  auto seenFromA = a->Find(two.Id());
  ASSERT_TRUE(seenFromA.has_value());
  EXPECT_EQ(seenFromA->port, 41001);
  EXPECT_EQ(seenFromA->onlineAt, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->Find(two.Id())->port, 42000);
  a->ClearOnline();
  EXPECT_EQ(b->Find(two.Id())->onlineAt, std::vector<std::string>{"b"}) << "a relay clears only its own marks";
  EXPECT_EQ(a->Forget(two.Id()), ForgetOutcome::Online) << "online on b";
}

TEST(FleetRegistryTest, ARelayThatStopsSayingItRunsNoLongerHoldsItsDevicesOnline) {
  // Relay a is killed outright: it never clears its marks. Once it has been silent for longer than allowed, the
  // fleet lists its devices as offline and lets them be forgotten; a relay that still says it runs keeps them.
  const std::string database = FreshDatabase();
  Clock clock;
  PostgresRegistry a(database, "a", RegistryLimits{41000, 41009, 10}, clock.Function());
  PostgresRegistry b(database, "b", RegistryLimits{42000, 42009, 10}, clock.Function());
  const DeviceIdentity one = DeviceIdentity::Create(), two = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(a, one).outcome, AdmitOutcome::Admitted);
  ASSERT_EQ(AdmitNew(a, two).outcome, AdmitOutcome::Admitted);
  a.SetOnline(one.Id().ToString(), true);
  a.SetOnline(two.Id().ToString(), true);
  EXPECT_EQ(b.Find(one.Id())->onlineAt, std::vector<std::string>{"a"});

  clock.now += PostgresRegistry::kNodeSilence - 1s;
  a.MarkAlive();
  clock.now += PostgresRegistry::kNodeSilence - 1s;
  EXPECT_TRUE(b.Find(one.Id())->online) << "a said it runs within the silence allowed";
  EXPECT_EQ(b.Forget(one.Id()), ForgetOutcome::Online);

  clock.now += 2s;
  const auto listed = b.Devices();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& device : listed) {
    EXPECT_FALSE(device.online) << device.idHex;
    EXPECT_TRUE(device.onlineAt.empty()) << device.idHex;
  }
  EXPECT_EQ(b.Forget(one.Id()), ForgetOutcome::Forgotten);
  // a was only slow: once it says it runs again, its marks count again.
  a.MarkAlive();
  EXPECT_EQ(b.Find(two.Id())->onlineAt, std::vector<std::string>{"a"});
  EXPECT_EQ(b.Forget(two.Id()), ForgetOutcome::Online);
}

TEST(FleetRegistryTest, ARelayCoveringMarksItOwesKeepsItsDevicesFromBeingForgotten) {
  // Relay a serves devices whose online marks it could not write yet (a lock held them up): while it covers them,
  // every device with a port on a counts as online; devices of other relays do not.
  const std::string database = FreshDatabase();
  auto a = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41009, 10});
  PostgresRegistry b(database, "b", RegistryLimits{42000, 42009, 10});
  PostgresRegistry operatorView(database, "", RegistryLimits{});
  const DeviceIdentity onA = DeviceIdentity::Create(), alsoOnA = DeviceIdentity::Create();
  const DeviceIdentity onlyOnB = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(*a, onA).outcome, AdmitOutcome::Admitted);
  ASSERT_EQ(AdmitNew(*a, alsoOnA).outcome, AdmitOutcome::Admitted);
  ASSERT_EQ(AdmitNew(b, onlyOnB).outcome, AdmitOutcome::Admitted);
  EXPECT_TRUE(a->CoversUnwrittenMarks());
  EXPECT_FALSE(operatorView.CoversUnwrittenMarks()) << "the operator's commands serve no device";

  a->CoverUnwrittenMarks(true);
  EXPECT_EQ(operatorView.Forget(onA.Id()), ForgetOutcome::Online);
  EXPECT_EQ(b.Forget(onA.Id()), ForgetOutcome::Online) << "from any relay";
  EXPECT_EQ(operatorView.Forget(onlyOnB.Id()), ForgetOutcome::Forgotten);
  a->CoverUnwrittenMarks(false);
  EXPECT_EQ(operatorView.Forget(onA.Id()), ForgetOutcome::Forgotten);

  // The cover lives with the relay's connection: a relay that is gone covers nothing.
  a->CoverUnwrittenMarks(true);
  EXPECT_EQ(operatorView.Forget(alsoOnA.Id()), ForgetOutcome::Online);
  a.reset();
  // The database lets go of the cover as soon as it has seen the connection end.
  EXPECT_TRUE(WaitUntil([&] { return operatorView.Forget(alsoOnA.Id()) == ForgetOutcome::Forgotten; }));
}

TEST(FleetRegistryTest, ANodeNameIsOneRelaysForAsLongAsItsSessionLives) {
  const std::string database = FreshDatabase();
  const RegistryLimits limits{41000, 41009, 10};
  PostgresRegistry first(database, "a", limits);
  first.ClaimNode(0ms);
  auto second = std::make_unique<PostgresRegistry>(database, "a", limits);
  try {
    second->ClaimNode(200ms);
    FAIL() << "two relays named a";
  } catch (const NodeInUseError& e) {
    EXPECT_NE(std::string(e.what()).find("the node name a is in use"), std::string::npos) << e.what();
  }
  PostgresRegistry other(database, "b", limits);
  EXPECT_NO_THROW(other.ClaimNode(0ms)) << "a name of its own";
  const DeviceIdentity device = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(first, device).outcome, AdmitOutcome::Admitted);

  // The database ends the first one's session: the name is free, and the second takes it.
  SqlSession operatorSession(database);
  ASSERT_TRUE(
      operatorSession.Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = 'quorvel-relay node a'"));
  EXPECT_NO_THROW(second->ClaimNode(5s));
  // The first finds its name held by another at its next call, and makes none.
  EXPECT_THROW(first.Knows(device.Id()), NodeInUseError);
  // Once the second has gone, the first holds its name again.
  second.reset();
  std::string last;
  const bool back = WaitUntil([&] {
    try {
      return first.Knows(device.Id());
    } catch (const std::exception& e) {
      last = e.what();
      return false;
    }
  });
  EXPECT_TRUE(back) << last;
}

TEST(FleetRegistryTest, TwoRelaysRegisteringTheSameIdAtOnceLetExactlyOneIn) {
  const std::string database = FreshDatabase();
  auto a = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41099, 100});
  auto b = std::make_unique<PostgresRegistry>(database, "b", RegistryLimits{42000, 42099, 100});
  constexpr int kRounds = 25;
  int wonByA = 0, wonByB = 0;
  for (int round = 0; round < kRounds; ++round) {
    DeviceIdentity first = DeviceIdentity::Create(), second = DeviceIdentity::Create();
    // Two claims to one id with different secrets, at the same moment on two relays.
    std::atomic<int> ready{0};
    Admission onA{}, onB{};
    auto claim = [&](PostgresRegistry& registry, const DeviceIdentity& claimant, Admission& out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      out = registry.Admit(first.Id(), claimant.Secret(), kAnyPortIsFree);
    };
    std::thread ta([&] { claim(*a, first, onA); });
    std::thread tb([&] { claim(*b, second, onB); });
    ta.join();
    tb.join();
    const bool aIn = onA.outcome == AdmitOutcome::Admitted, bIn = onB.outcome == AdmitOutcome::Admitted;
    ASSERT_NE(aIn, bIn) << "round " << round << ": exactly one claim wins";
    EXPECT_EQ((aIn ? onB : onA).outcome, AdmitOutcome::IdentityConflict);
    // The winner's secret is the one on record, on both relays.
    const DeviceIdentity& winner = aIn ? first : second;
    EXPECT_EQ(AdmitNew(*a, DeviceIdentity(first.Id(), winner.Secret())).outcome, AdmitOutcome::Admitted);
    wonByA += aIn;
    wonByB += bIn;
  }
  EXPECT_EQ(a->DeviceCount(), kRounds);
  EXPECT_EQ(wonByA + wonByB, kRounds);
}

TEST(FleetRegistryTest, OneRelaysConnectionsNeverHandOutAPortTwice) {
  // Two processes of one node (a restart that overlaps, or the operator's command beside the relay): every
  // admission takes its node's lock, so the ports of new devices never collide.
  const std::string database = FreshDatabase();
  auto first = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41099, 100});
  auto second = std::make_unique<PostgresRegistry>(database, "a", RegistryLimits{41000, 41099, 100});
  std::vector<Admission> fromFirst(30), fromSecond(30);
  std::thread t1([&] {
    for (auto& admission : fromFirst) admission = AdmitNew(*first, DeviceIdentity::Create());
  });
  std::thread t2([&] {
    for (auto& admission : fromSecond) admission = AdmitNew(*second, DeviceIdentity::Create());
  });
  t1.join();
  t2.join();
  std::set<std::uint16_t> ports;
  for (const auto* list : {&fromFirst, &fromSecond}) {
    for (const auto& admission : *list) {
      ASSERT_EQ(admission.outcome, AdmitOutcome::Admitted);
      EXPECT_TRUE(ports.insert(admission.port).second) << "port " << admission.port << " handed out twice";
    }
  }
  EXPECT_EQ(ports.size(), 60u);
}

TEST(FleetRegistryTest, TheSchemaIsCreatedOnceAndANewerOneIsRefused) {
  const std::string database = FreshDatabase();
  // Several relays starting at once on an empty database.
  std::vector<std::thread> starts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&, i] {
      try {
        PostgresRegistry(database, "n" + std::to_string(i), RegistryLimits{41000, 41009, 10});
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures.load(), 0);
  const DeviceIdentity device = DeviceIdentity::Create();
  {
    PostgresRegistry registry(database, "a", RegistryLimits{41000, 41009, 10});
    ASSERT_EQ(AdmitNew(registry, device).outcome, AdmitOutcome::Admitted);
  }
  auto sql = [&database](const char* statements) {
    auto* conn = PQconnectdb(database.c_str());
    PGresult* result = PQexec(conn, statements);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    PQfinish(conn);
    return ok;
  };
  // A database of the first version (before relays said they run) is taken up to this one, its devices kept.
  ASSERT_TRUE(sql("DROP TABLE quorvel_nodes; UPDATE quorvel_schema SET version = 1"));
  {
    PostgresRegistry registry(database, "a", RegistryLimits{41000, 41009, 10});
    EXPECT_EQ(AdmitNew(registry, device).port, 41000);
    registry.SetOnline(device.Id().ToString(), true);
    EXPECT_EQ(registry.Find(device.Id())->onlineAt, std::vector<std::string>{"a"});
  }
  ASSERT_TRUE(sql("SELECT alive_at FROM quorvel_nodes WHERE node = 'a'"));
  // A relay of a later version moved the schema on: this one refuses rather than misread it.
  ASSERT_TRUE(sql("UPDATE quorvel_schema SET version = version + 1"));
  try {
    PostgresRegistry registry(database, "a", RegistryLimits{41000, 41009, 10});
    FAIL() << "a newer schema was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("newer quorvel-relay"), std::string::npos) << e.what();
  }
}

TEST(FleetRegistryTest, AnIdsFirstPortAtEachRelayIsProvisional) {
  const std::string database = FreshDatabase();
  Clock clock;
  const RegistryLimits limits{41000, 41000, 10, std::chrono::hours(24 * 7), std::chrono::hours(1)};
  PostgresRegistry a(database, "a", limits, clock.Function()), b(database, "b", limits, clock.Function());
  const DeviceIdentity device = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(a, device).outcome, AdmitOutcome::Admitted);
  ASSERT_TRUE(AdmitNew(a, device).cameBack);  // back at a: its port there is its own once the relay says so
  a.ConfirmReservation(device.Id().ToString());
  // Known to the fleet, new to b: one hello there holds b's port for an hour, not for good.
  EXPECT_TRUE(AdmitNew(b, device).provisional);
  clock.now += std::chrono::hours(2);
  EXPECT_EQ(a.ReservedPort(device.Id()), 41000);
  EXPECT_EQ(b.ReservedPort(device.Id()), std::nullopt);
  EXPECT_EQ(AdmitNew(b, DeviceIdentity::Create()).outcome, AdmitOutcome::Admitted);
}

TEST(FleetRegistryTest, TheColumnOfProvisionalReservationsLeavesOlderRelaysWorking) {
  const std::string database = FreshDatabase();
  { PostgresRegistry made(database, "a", RegistryLimits{41000, 41001, 10}); }
  SqlSession sql(database);
  // The database as relays before provisional reservations left it, with a device one of them registered.
  ASSERT_TRUE(sql.Run("ALTER TABLE quorvel_reservations DROP COLUMN provisional_until"));
  const DeviceIdentity earlier = DeviceIdentity::Create(), meanwhile = DeviceIdentity::Create();
  const std::string now = std::to_string(registry_detail::Seconds(std::chrono::system_clock::now()));
  // What such a relay writes for a new device, in its own words.
  auto registerAsOlderRelayDid = [&](const DeviceIdentity& device, int port) {
    const std::string id = device.Id().ToString();
    const std::string statements =
        "INSERT INTO quorvel_devices (id, secret_sha256, first_seen) VALUES ('" + id + "', decode('" +
        protocol::ToHex(registry_detail::Sha256(device.Secret())) + "', 'hex'), " + now + "); " +
        "INSERT INTO quorvel_reservations (node, id, port, last_seen) VALUES ('a', '" + id + "', " +
        std::to_string(port) + ", " + now + ") " +
        "ON CONFLICT (node, id) DO UPDATE SET port = excluded.port, last_seen = excluded.last_seen";
    return sql.Run(statements.c_str()).has_value();
  };
  ASSERT_TRUE(registerAsOlderRelayDid(earlier, 41000));

  Clock clock;
  PostgresRegistry registry(database, "a",
                            RegistryLimits{41000, 41001, 10, std::chrono::hours(24 * 7), std::chrono::hours(1)},
                            clock.Function());
  // The schema keeps its version, so that an older relay still starts on it; what it writes still goes in.
  EXPECT_EQ(sql.Run("SELECT max(version) FROM quorvel_schema"), std::to_string(PostgresRegistry::kSchemaVersion));
  EXPECT_TRUE(registerAsOlderRelayDid(meanwhile, 41001));
  // Reservations of older relays, made before or after the column came, are the devices' own.
  clock.now += std::chrono::hours(2);
  EXPECT_EQ(registry.ReservationCount(), 2);
  EXPECT_EQ(AdmitNew(registry, DeviceIdentity::Create()).outcome, AdmitOutcome::NoFreePort);
  EXPECT_EQ(AdmitNew(registry, earlier).port, 41000);
  EXPECT_EQ(AdmitNew(registry, meanwhile).port, 41001);
}

TEST(FleetRegistryTest, AnUnreachableDatabaseIsAClearErrorWithoutItsPassword) {
  core::testing::TemporaryDirectory nowhere;
  const std::string address = "postgresql://relay:s3cret@/fleet?host=" + nowhere.Path().string();
  try {
    PostgresRegistry registry(address, "a", RegistryLimits{41000, 41009, 10});
    FAIL() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("cannot reach the registry postgresql://relay:***@/fleet"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_THROW(PostgresRegistry(FreshDatabase(), "no spaces", RegistryLimits{}), std::invalid_argument);
}

TEST(FleetRegistryTest, PasswordsAreLeftOutOfEveryShapeOfAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://relay:pw@db.example:5432/fleet", "postgresql://relay:***@db.example:5432/fleet"},
      {"postgres://relay:p%40ss@db/fleet?sslmode=require", "postgres://relay:***@db/fleet?sslmode=require"},
      {"postgresql://relay@db/fleet?password=pw&sslmode=require",
       "postgresql://relay@db/fleet?password=***&sslmode=require"},
      {"host=db user=relay password=pw dbname=fleet", "host=db user=relay password=*** dbname=fleet"},
      {"host=db password = 'p w\\'x' dbname=fleet", "host=db password = *** dbname=fleet"},
      {"postgresql:///fleet?host=/run/pg", "postgresql:///fleet?host=/run/pg"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(RedactedRegistryAddress(address), shown) << address;
}

TEST(FleetRegistryTest, ALostDatabaseFailsCallsAtOnceAndIsUsedAgainOnceBack) {
  PostgresCluster own;  // a cluster of its own: this test stops it
  const std::string database = own.CreateDatabase("fleet");
  PostgresRegistry registry(database, "a", RegistryLimits{41000, 41009, 10});
  DeviceIdentity known = DeviceIdentity::Create();
  ASSERT_EQ(AdmitNew(registry, known).outcome, AdmitOutcome::Admitted);
  own.Stop();
  try {
    registry.Knows(known.Id());
    ADD_FAILURE() << "a stopped database answered";
  } catch (const std::runtime_error& e) {
    // libpq's message spans lines; the relay logs it as one.
    EXPECT_EQ(std::string(e.what()).find_first_of("\n\t"), std::string::npos) << e.what();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_THROW(AdmitNew(registry, known), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "calls while it is down fail without waiting";
  own.Start();
  const auto deadline = std::chrono::steady_clock::now() + PostgresRegistry::kReconnectPause + 10s;
  std::optional<Admission> back;
  std::string last;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    try {
      back = AdmitNew(registry, known);
    } catch (const std::runtime_error& e) {
      last = e.what();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(back.has_value()) << last;
  EXPECT_EQ(back->port, 41000);
}

// Seconds since `start`.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A registry of a database of its own, with one device registered.
class FleetRegistryCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AdmitNew(registry, device).outcome, AdmitOutcome::Admitted); }
  const std::string database = FreshDatabase();
  PostgresRegistry registry{database, "a", RegistryLimits{41000, 41009, 10}};
  const DeviceIdentity device = DeviceIdentity::Create();
};

TEST_F(FleetRegistryCallTest, ATableLockedByHandCostsACallAndNotTheConnection) {
  SqlSession operatorSession(database);
  ASSERT_TRUE(operatorSession.Run("BEGIN; LOCK TABLE quorvel_devices IN ACCESS EXCLUSIVE MODE"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(registry.Knows(device.Id()), std::runtime_error);
  EXPECT_THROW(AdmitNew(registry, device), std::runtime_error);
  EXPECT_LT(SecondsSince(start), 2 * PostgresRegistry::kAnswerTimeout.count());
  // The server gave up on the lock and said so: the connection stays, and the registry answers once the lock goes.
  ASSERT_TRUE(operatorSession.Run("ROLLBACK"));
  EXPECT_TRUE(registry.Knows(device.Id()));
  EXPECT_EQ(AdmitNew(registry, device).port, 41000);
}

TEST_F(FleetRegistryCallTest, ADatabaseThatStopsAnsweringIsGivenUpWithinTheTimeLimit) {
  const FrozenRegistryBackend frozen(database);
  ASSERT_TRUE(frozen.Frozen());
  auto start = std::chrono::steady_clock::now();
  try {
    registry.Knows(device.Id());
    ADD_FAILURE() << "a frozen server answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 5 s"), std::string::npos) << e.what();
  }
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, PostgresRegistry::kAnswerTimeout.count() - 0.5);
  EXPECT_LT(waited, PostgresRegistry::kAnswerTimeout.count() + 2.0);
  // Until the pause is over, calls fail at once instead of each waiting out the limit again.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_THROW(AdmitNew(registry, device), std::runtime_error);
  EXPECT_LT(SecondsSince(start), 1.0);
}

}  // namespace
}  // namespace quorvel::relay::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quorvel::relay::testing::ClusterEnvironment);
  return RUN_ALL_TESTS();
}
