// The relay's own pieces on their own: the registry's reservations over time, the key pair on disk, and the
// bookkeeping that keeps bounds and the log in check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "full_pipe.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/background_log.h"
#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/connection_budget.h"
#include "quorvel/relay/rate_limiter.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/sqlite_registry.h"
#include "registry_test_support.h"
#include "relay_fixture.h"
#include "temporary_directory.h"

namespace quorvel::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceIdentity;

constexpr std::uint16_t kFirst = 41000, kLast = 41001;
TEST(DeviceRegistryTest, ARegistryFromBeforeLastSeenTimesKeepsItsDevicesAndPorts) {
  core::testing::TemporaryDirectory dir;
  const auto file = dir / "relay.db";
  DeviceIdentity a = DeviceIdentity::Create();
  {
    SqliteRegistry registry(file, kFirst, kLast, 10);
    ASSERT_EQ(AdmitNew(registry, a).port, kFirst);
    ASSERT_EQ(AdmitNew(registry, DeviceIdentity::Create()).port, kLast);
  }
  // The table as the first relays wrote it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE devices DROP COLUMN last_seen", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // Opened long after: nothing has lapsed, since the upgrade counts the devices as seen then.
  Clock clock;
  clock.now += std::chrono::hours(24 * 365);
  SqliteRegistry registry(file, kFirst, kLast, 10, std::chrono::hours(24 * 7), clock.Function());
  EXPECT_EQ(registry.ReservationCount(), 2);
  EXPECT_EQ(AdmitNew(registry, a).port, kFirst);
  EXPECT_EQ(AdmitNew(registry, DeviceIdentity::Create()).outcome, AdmitOutcome::NoFreePort);
}

TEST(CertificateStoreTest, HalfAPairIsReplacedUnlessItsPinWasHandedOut) {
  struct Case {
    const char* name;
    std::vector<const char*> keep;  // files left from a complete state directory
    bool starts;
  };
  const std::vector<Case> cases = {
      {"key only, never published", {"relay.key"}, true},
      {"certificate only, never published", {"relay.crt"}, true},
      {"key and pin", {"relay.key", "relay.pin"}, false},
      {"certificate and pin", {"relay.crt", "relay.pin"}, false},
      {"pair without its pin", {"relay.crt", "relay.key"}, true},
  };
  for (const auto& c : cases) {
    core::testing::TemporaryDirectory dir;
    const std::string firstPin = LoadOrCreateCertificate(dir.Path(), "relay.test").pin;
    for (const char* file : {"relay.crt", "relay.key", "relay.pin"}) {
      if (std::find(c.keep.begin(), c.keep.end(), std::string_view(file)) == c.keep.end()) {
        std::filesystem::remove(dir / file);
      }
    }
    if (c.starts) {
      std::string pin = LoadOrCreateCertificate(dir.Path(), "relay.test").pin;
      std::string written;
      std::ifstream(dir / "relay.pin") >> written;
      EXPECT_EQ(written, pin) << c.name;
      EXPECT_EQ(pin == firstPin, c.keep.size() == 2) << c.name;  // only the whole pair keeps its key
    } else {
      EXPECT_THROW(LoadOrCreateCertificate(dir.Path(), "relay.test"), std::runtime_error) << c.name;
    }
  }
}

// A key of another certificate: left by a replacement of half a pair that was killed between its two files, or
// put there by hand.
TEST(CertificateStoreTest, AKeyOfAnotherCertificateIsReplacedUnlessItsPinWasHandedOut) {
  struct Case {
    const char* name;
    bool published;  // relay.pin is there
  };
  const std::vector<Case> cases = {{.name = "never published", .published = false},
                                   {.name = "published", .published = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TemporaryDirectory dir, other;
    const std::string firstPin = LoadOrCreateCertificate(dir.Path(), "relay.test").pin;
    LoadOrCreateCertificate(other.Path(), "relay.test");
    std::filesystem::copy_file(other / "relay.key", dir / "relay.key",
                               std::filesystem::copy_options::overwrite_existing);
    if (!c.published) std::filesystem::remove(dir / "relay.pin");
    if (c.published) {
      try {
        LoadOrCreateCertificate(dir.Path(), "relay.test");
        ADD_FAILURE() << "a key of another certificate was taken";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("relay.key in " + dir.Path().string() + " is not the key of relay.crt"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(core::testing::ReadText(dir / "relay.key"), core::testing::ReadText(other / "relay.key"));
    } else {
      const RelayCertificate replaced = LoadOrCreateCertificate(dir.Path(), "relay.test");
      EXPECT_NE(replaced.pin, firstPin);
      EXPECT_NO_THROW(MakeServerContext(replaced));
      EXPECT_EQ(core::testing::ReadText(dir / "relay.pin"), replaced.pin + "\n");
    }
  }
}

TEST(RefusalLogTest, AFloodOfOneReasonIsOneLineNowAndOneSummaryLater) {
  std::ostringstream log;
  RefusalLog refusals(log);
  for (int i = 0; i < 100; ++i) refusals.Record(Refusal::TlsHandshakeFailed, "10.0.0." + std::to_string(i), "detail");
  refusals.Record(Refusal::IdentityConflict, "10.0.1.1", "device 00ff");
  auto lines = [&log] {
    const std::string text = log.str();
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(), 2) << log.str();
  refusals.Summarise();
  EXPECT_NE(log.str().find("refused 99 more: TLS handshake failed (the last from 10.0.0.99)"), std::string::npos)
      << log.str();
  EXPECT_EQ(lines(), 3) << log.str();
  // After a quiet interval the next refusal is logged at once again.
  refusals.Summarise();
  refusals.Record(Refusal::TlsHandshakeFailed, "10.0.0.1");
  EXPECT_EQ(lines(), 4);
  // The counts are keyed by reason alone, whatever the details.
  const std::map<std::string, std::uint64_t> expected{{"TLS handshake failed", 101}, {"identity conflict", 1}};
  EXPECT_EQ(refusals.Totals(), expected);
}

TEST(RateLimiterTest, ABurstThenOnePerIntervalWithBoundedMemory) {
  RateLimiter limiter(2, 60s, 3);
  const auto t0 = RateLimiter::Clock::now();
  EXPECT_TRUE(limiter.TryTake("a", t0));
  EXPECT_TRUE(limiter.TryTake("a", t0));
  EXPECT_FALSE(limiter.TryTake("a", t0 + 1s));
  EXPECT_TRUE(limiter.TryTake("b", t0));
  EXPECT_TRUE(limiter.TryTake("a", t0 + 60s));
  EXPECT_FALSE(limiter.TryTake("a", t0 + 61s));
  EXPECT_TRUE(limiter.TryTake("c", t0));
  // Three keys are remembered; a fourth is refused until one has rested.
  EXPECT_FALSE(limiter.TryTake("d", t0 + 1s));
  EXPECT_TRUE(limiter.TryTake("d", t0 + 120s));
  limiter.ForgetRested(t0 + 1h);
  EXPECT_EQ(limiter.Keys(), 0u);
}

TEST(NewcomersTest, TheOldestGivesWayAndGivesBackItsPlace) {
  Quota total(3);
  Newcomers newcomers(2);
  auto a1 = newcomers.Enter("a", *total.TryTake("*"));
  auto a2 = newcomers.Enter("a", *total.TryTake("*"));
  auto b1 = newcomers.Enter("b", *total.TryTake("*"));
  EXPECT_FALSE(total.TryTake("*"));
  // The relay at its total: the oldest newcomer of any address gives way, and its place with it.
  EXPECT_TRUE(newcomers.EvictOldest());
  EXPECT_TRUE(a1.Evicted().stop_requested());
  auto a3 = newcomers.Enter("a", *total.TryTake("*"));
  // An address at its own bound: its oldest gives way to its newest.
  Quota elsewhere(10);
  auto a4 = newcomers.Enter("a", *elsewhere.TryTake("*"));
  EXPECT_TRUE(a2.Evicted().stop_requested());
  EXPECT_FALSE(a2.Graduate());
  EXPECT_FALSE(a3.Evicted().stop_requested());
  EXPECT_EQ(newcomers.Count("a"), 2);
  EXPECT_EQ(total.Count("*"), 2);  // b1 and a3
  // A graduate leaves the newcomers and keeps its place in the total.
  std::optional<Quota::Hold> place = b1.Graduate();
  ASSERT_TRUE(place);
  EXPECT_EQ(newcomers.Count("b"), 0);
  EXPECT_EQ(total.Count("*"), 2);
  place.reset();
  EXPECT_EQ(total.Count("*"), 1);
  EXPECT_EQ(newcomers.Evictions(), 2u);
}

TEST(BackgroundLogTest, APipeNobodyReadsCostsLinesNotTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> written{false};
  std::uint64_t dropped = 0;
  {
    BackgroundLog log(fds[1], 64 * 1024);
    std::thread writer([&] {
      for (int i = 0; i < 100'000; ++i) log.Stream() << "line " << i << " of a log nobody reads" << std::endl;
      written = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return written.load(); }, 30s));
    writer.join();
    dropped = log.Dropped();
    ::close(fds[0]);  // the reader goes away: the rest is discarded, with no signal
  }
  EXPECT_GT(dropped, 0u);
  ::close(fds[1]);
}

TEST(BackgroundLogTest, LinesThatFoundNoRoomAreReportedOnceThereIsRoom) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A full pipe: the log's writer waits, and its small queue overflows.
  const std::size_t filler = FillPipe(fds);
  std::string text;
  std::thread reader;
  {
    BackgroundLog log(fds[1], 64);
    for (int i = 0; i < 20; ++i) log.Stream() << "line " << i << std::endl;
    EXPECT_GT(log.Dropped(), 0u);
    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    });
    std::this_thread::sleep_for(200ms);
    log.Stream() << "after" << std::endl;
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_GE(text.size(), filler);
  text.erase(0, filler);
  EXPECT_EQ(text.rfind("line 0\n", 0), 0u) << text;
  auto note = text.find("log lines dropped: the log's reader fell behind\n");
  ASSERT_NE(note, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "after\n") << text;
  EXPECT_LT(note, text.size() - 6);
}

}  // namespace
}  // namespace quorvel::relay::testing
