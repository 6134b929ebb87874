// A relay whose registry file fails under it, as a damaged file or a full file system makes it fail: the relay
// says once that the registry cannot be used and once that it can again, judged by the calls that failed rather
// than by any call that happens to work, and once it can, it writes only the marks it owes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/sqlite_registry.h"
#include "raw_device.h"
#include "relay_fixture.h"
#include "relay_process.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceIdentity;

constexpr const char* kLost = "the registry cannot be used";
constexpr const char* kBack = "the registry can be used again";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool IsRefusedAsFull(const protocol::ProtocolMessage& message) {
  const auto* reject = std::get_if<protocol::Reject>(&message);
  return reject != nullptr && reject->reason == protocol::RejectReason::RelayFull;
}

// A connection of the test's own to a relay's registry file, beside the relay's.
class RegistryFile {
 public:
  explicit RegistryFile(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RegistryFile() { sqlite3_close(db_); }
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;
  void Run(const std::string& statements) {
    char* error = nullptr;
    if (sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error != nullptr ? error : "unknown";
      sqlite3_free(error);
      throw std::runtime_error(why);
    }
  }
  // The first column of the first row, as a number.
  std::int64_t Number(const std::string& query) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  }
  bool IsOnline(const DeviceIdentity& device) {
    return Number("SELECT online FROM devices WHERE id = '" + device.Id().ToString() + "'") == 1;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Overwrites the pages of the registry's port index, as a failing disk would: the table itself stays readable,
// so calls that need no port lookup (the online marks, the bans, a relay's start) go on working.
void DamagePortIndex(const std::filesystem::path& file) {
  std::int64_t root = 0, pageSize = 0;
  {
    RegistryFile registry(file);
    root = registry.Number("SELECT rootpage FROM sqlite_master WHERE name = 'devices_port'");
    pageSize = registry.Number("PRAGMA page_size");
  }
  ASSERT_GT(root, 0);
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekp((root - 1) * pageSize);
  const std::string garbage(static_cast<std::size_t>(pageSize), '\xff');
  bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(bytes.good());
}

TEST(RegistryFailureTest, ADamagedRegistryIsSaidOnceAndNotBackAtEveryCallThatWorks) {
  const auto stateDir = MakeTempDir("quorvel-relay");
  const std::vector<DeviceIdentity> devices = {DeviceIdentity::Create(), DeviceIdentity::Create(),
                                               DeviceIdentity::Create()};
  {
    SqliteRegistry registry(stateDir / "relay.db", 41000, 41009, 10);
    for (const auto& device : devices) {
      ASSERT_EQ(registry.Admit(device.Id(), device.Secret(), [](std::uint16_t) { return true; }).outcome,
                AdmitOutcome::Admitted);
    }
  }
  ASSERT_NO_FATAL_FAILURE(DamagePortIndex(stateDir / "relay.db"));
  RelayOptions options = RelayFixture::Defaults();
  options.stateDir = stateDir;
  options.registryCountInterval = 1ms;  // the count reads the damaged index at every round
  RelayFixture relay(options);          // removes the directory when done
  // Every known device's hello needs its port looked up: each is refused at once, as if the relay were full,
  // while the relay's counting keeps failing beside them and the calls that need no index keep working.
  for (int round = 0; round < 3; ++round) {
    for (const auto& device : devices) {
      RawDevice raw(relay, device);
      EXPECT_TRUE(IsRefusedAsFull(raw.Hello())) << round;
    }
  }
  const std::string log = relay.Log();
  EXPECT_EQ(Count(log, kLost), 1u) << log;
  EXPECT_EQ(Count(log, kBack), 0u) << log;
}

void SetFileSizeLimit(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

// The relay's file system fills up while it runs and has space again later. A file size limit of the relay's
// process stands in for it: writes that would grow a file fail, reads go on. The relay ignores SIGXFSZ (from its
// shell), so that such writes fail as on a full disk rather than end it.
TEST(RegistryFailureTest, AFullFileSystemIsSaidOnceAndItsEndOnceAndOnlyOwedMarksAreWrittenAfter) {
  core::testing::TemporaryDirectory dir;
  Pipe log;
  RelayProcess relay(dir.Path(), {"--registry-retry-interval-ms", "100", "--registration-burst", "20"}, log.fds[1],
                     "trap '' XFSZ;");
  ASSERT_TRUE(relay.ReadStartup());
  const core::RelayEndpoint endpoint{"127.0.0.1", relay.Port(), relay.Pin()};
  const DeviceIdentity stays = DeviceIdentity::Create(), leaves = DeviceIdentity::Create();
  const DeviceIdentity returns = DeviceIdentity::Create();
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, returns)));
  HeldDevice staying(endpoint, stays);
  auto leaving = std::make_unique<HeldDevice>(endpoint, leaves);
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(staying.answer));
  ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(leaving->answer));
  RegistryFile registry(dir / "relay.db");
  ASSERT_TRUE(WaitUntil([&] { return registry.IsOnline(stays) && registry.IsOnline(leaves); }));
  // From here on every mark written lands in a table of the test's own.
  registry.Run(
      "CREATE TABLE marks_written (id TEXT, online INTEGER);"
      "CREATE TRIGGER mark_written AFTER UPDATE OF online ON devices "
      "BEGIN INSERT INTO marks_written VALUES (new.id, new.online); END;");

  ASSERT_NO_FATAL_FAILURE(SetFileSizeLimit(relay.Pid(), 0));
  leaving.reset();  // its offline mark cannot be written
  ASSERT_TRUE(log.WaitFor(kLost, 5s));
  // Known devices still get in (their hello only reads, also the first return to a provisional port), new ones
  // cannot be registered; neither says the registry is back.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, returns))) << i;
    EXPECT_TRUE(IsRefusedAsFull(Introduce(endpoint, DeviceIdentity::Create()))) << i;
  }

  ASSERT_NO_FATAL_FAILURE(SetFileSizeLimit(relay.Pid(), RLIM_INFINITY));
  // The owed marks are written in their turn; a registration works again.
  EXPECT_TRUE(WaitUntil([&] { return !registry.IsOnline(leaves); }, 5s));
  EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(Introduce(endpoint, DeviceIdentity::Create())));
  EXPECT_TRUE(log.WaitFor(kBack, 5s));
  EXPECT_TRUE(registry.IsOnline(stays));
  EXPECT_EQ(registry.Number("SELECT count(*) FROM marks_written WHERE id = '" + stays.Id().ToString() + "'"), 0)
      << "the mark of a device online all along was written again";
  EXPECT_GE(registry.Number("SELECT count(*) FROM marks_written WHERE id = '" + leaves.Id().ToString() + "'"), 1);

  relay.Kill(SIGTERM);
  const std::string text = log.ReadAll();
  EXPECT_EQ(Count(text, kLost), 1u) << text;
  EXPECT_EQ(Count(text, kBack), 1u) << text;
  EXPECT_LT(text.find(kLost), text.find(kBack)) << text;
}

}  // namespace
}  // namespace quorvel::relay::testing
