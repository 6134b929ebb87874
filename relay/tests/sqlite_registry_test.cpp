// The SQLite registry as other processes see it: a writer elsewhere holding the file's write lock (an operator's
// command, a backup tool), and the file replaced under a running relay.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/sqlite_registry.h"
#include "raw_device.h"
#include "registry_test_support.h"
#include "relay_fixture.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceIdentity;

// Another process's connection to a registry file.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  }
  ~OtherConnection() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
  }
  // Takes the write lock and writes, as `ban` does, keeping the lock until Commit.
  void WriteAndHold(const std::string& idHex) {
    Exec("BEGIN IMMEDIATE");
    Exec("UPDATE devices SET banned = 1 - banned WHERE id = '" + idHex + "'");
  }
  void Commit() { Exec("COMMIT"); }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SqliteRegistryTest, AWriterElsewhereHoldsUpTheAdmissionsThatWriteAndFailsNone) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  SqliteRegistry registry(file, 41000, 41009, 10);
  const DeviceIdentity recent = DeviceIdentity::Create(), stale = DeviceIdentity::Create(),
                       newcomer = DeviceIdentity::Create(), other = DeviceIdentity::Create();
  for (const auto* device : {&recent, &stale, &other}) {
    ASSERT_EQ(AdmitNew(registry, *device).outcome, AdmitOutcome::Admitted);
  }
  const std::uint16_t stalePort = *registry.ReservedPort(stale.Id());
  OtherConnection writer(file);
  writer.Exec("UPDATE devices SET last_seen = last_seen - 7200 WHERE id = '" + stale.Id().ToString() + "'");
  writer.WriteAndHold(other.Id().ToString());

  // Seen within the hour, on its own port: nothing changes, so nothing waits.
  EXPECT_EQ(AdmitNew(registry, recent).outcome, AdmitOutcome::Admitted);
  // A last-seen mark two hours old and a new device are written: they wait for the lock instead of failing.
  auto waiting = std::async(std::launch::async, [&] {
    return std::pair{AdmitNew(registry, stale), AdmitNew(registry, newcomer)};
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "decided while the other process wrote";
  writer.Commit();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto [again, joined] = waiting.get();
  EXPECT_EQ(again.outcome, AdmitOutcome::Admitted);
  EXPECT_EQ(again.port, stalePort);
  EXPECT_EQ(joined.outcome, AdmitOutcome::Admitted);
  EXPECT_GT(registry.Find(stale.Id())->lastSeen, registry_detail::Seconds(std::chrono::system_clock::now()) - 60);
  EXPECT_EQ(registry.DeviceCount(), 4);
}

TEST(SqliteRegistryTest, KnownDevicesGetInWhileAnotherProcessHoldsTheWriteLock) {
  RelayOptions options = RelayFixture::Defaults();
  options.registrationBurst = 7;
  RelayFixture relay(options);
  const core::RelayEndpoint endpoint{relay.Host(), relay.Port(), relay.Pin()};
  const DeviceIdentity banned = DeviceIdentity::Create();
  std::vector<DeviceIdentity> devices;
  for (int i = 0; i < 6; ++i) devices.push_back(DeviceIdentity::Create());
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, banned)));
  for (const auto& device : devices) {
    ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, device)));
  }
  ASSERT_TRUE(WaitUntil([&] { return relay.OnlineDevices() == 0; }));
  OtherConnection writer(relay.Options().stateDir / "relay.db");
  writer.WriteAndHold(banned.Id().ToString());

  std::vector<std::future<protocol::ProtocolMessage>> hellos;
  for (const auto& device : devices) {
    hellos.push_back(std::async(std::launch::async, [&endpoint, &device] { return Introduce(endpoint, device); }));
  }
  // The other process writes for a while, well within the busy timeout: the hellos are let in meanwhile or wait
  // for it, and none is refused.
  hellos[0].wait_for(500ms);
  writer.Commit();
  for (auto& hello : hellos) {
    ASSERT_EQ(hello.wait_for(10s), std::future_status::ready);
    const protocol::ProtocolMessage reply = hello.get();
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(reply)) << protocol::ToString(protocol::Kind(reply));
  }
  EXPECT_EQ(relay.Refusals(""), 0u);
  EXPECT_EQ(relay.Log().find("database is locked"), std::string::npos) << relay.Log();
}

// The devices table as relays wrote it before provisional reservations, and their insert of a new device.
constexpr const char* kTableBeforeProvisional =
    "CREATE TABLE devices (id TEXT PRIMARY KEY, secret_sha256 BLOB NOT NULL, port INTEGER NOT NULL, "
    "last_seen INTEGER NOT NULL DEFAULT 0, first_seen INTEGER, banned INTEGER NOT NULL DEFAULT 0, "
    "online INTEGER NOT NULL DEFAULT 0)";

std::string InsertAsOlderRelayDid(const DeviceIdentity& device, int port) {
  const std::string now = std::to_string(registry_detail::Seconds(std::chrono::system_clock::now()));
  return "INSERT INTO devices (id, secret_sha256, port, last_seen, first_seen) VALUES ('" + device.Id().ToString() +
         "', x'" + protocol::ToHex(registry_detail::Sha256(device.Secret())) + "', " + std::to_string(port) + ", " +
         now + ", " + now + ")";
}

TEST(SqliteRegistryTest, ReservationsOfOlderRelaysAreTheDevicesOwnBeforeAndAfterTheUpgrade) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  const DeviceIdentity earlier = DeviceIdentity::Create(), meanwhile = DeviceIdentity::Create();
  {
    OtherConnection older(file);
    older.Exec("PRAGMA journal_mode=WAL");
    older.Exec(kTableBeforeProvisional);
    older.Exec(InsertAsOlderRelayDid(earlier, 41000));
  }
  Clock clock;
  SqliteRegistry registry(file, RegistryLimits{41000, 41001, 10, std::chrono::hours(24 * 7), std::chrono::hours(1)},
                          clock.Function());
  // An older relay's command on the upgraded file (its insert names the columns it knows) still works.
  OtherConnection(file).Exec(InsertAsOlderRelayDid(meanwhile, 41001));
  clock.now += std::chrono::hours(2);
  EXPECT_EQ(registry.ReservationCount(), 2);
  EXPECT_EQ(AdmitNew(registry, DeviceIdentity::Create()).outcome, AdmitOutcome::NoFreePort);
  EXPECT_EQ(AdmitNew(registry, earlier).port, 41000);
  EXPECT_EQ(AdmitNew(registry, meanwhile).port, 41001);
}

}  // namespace
}  // namespace quorvel::relay::testing
