// A process killed in the middle of a save must never leave a file that fails to load: the reader sees the old
// or the new document. A child saves in a loop and is killed at a random moment, many times over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/json_file_store.h"
#include "quorvel/core/storage/profile_store.h"
#include "temporary_directory.h"

namespace quorvel::core {
namespace {

using testing::TemporaryDirectory;

constexpr int kKills = 25;
// Large enough that a write takes a while, so that kills land inside writes too.
constexpr std::size_t kPayloadSize = 256 * 1024;

// Starts a child that runs `save(round)` for round 0, 1, 2, ... until it is killed.
pid_t StartSavingChild(const std::function<void(int)>& save) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int round = 0;; ++round) save(round);
  }
  return pid;
}

void KillAfter(pid_t pid, std::chrono::microseconds delay) {
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(CrashSafety, AKilledSettingsSaveLeavesTheOldOrTheNewFile) {
  TemporaryDirectory dir;
  const auto path = dir / "settings.json";
  JsonFileStore<AppSettings> store(path);
  std::mt19937 random(7);
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = StartSavingChild([&](int round) {
      AppSettings settings;
      settings.capacity = round + 1;  // never the default, so a default load would reveal a broken file
      settings.serverText = std::string(kPayloadSize, 'x');
      JsonFileStore<AppSettings>(path).Save(settings);
    });
    ASSERT_GT(child, 0);
    KillAfter(child, std::chrono::microseconds(std::uniform_int_distribution(500, 20000)(random)));
    if (!std::filesystem::exists(path)) continue;  // killed before the first save finished
    const AppSettings loaded = store.Load();
    EXPECT_GT(loaded.capacity, 0);
    EXPECT_NE(loaded, AppSettings{}) << "kill " << kill << " left a file that does not load";
    EXPECT_EQ(loaded.serverText.size(), kPayloadSize);
  }
}

TEST(CrashSafety, AKilledProfileSaveNeverMakesTheProfileVanish) {
  TemporaryDirectory dir;
  AppPaths paths(dir.Path());
  Profile profile = Profile::New();
  profile.extraArgument = std::string(kPayloadSize, 'y');
  ProfileStore(paths).Save(profile);
  std::mt19937 random(11);
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = StartSavingChild([&](int round) { ProfileStore(paths).Save(profile.WithLastUsedAt(Now())); });
    ASSERT_GT(child, 0);
    KillAfter(child, std::chrono::microseconds(std::uniform_int_distribution(500, 20000)(random)));
    const auto entries = ProfileStore(paths).List();
    ASSERT_EQ(entries.size(), 1u) << "kill " << kill << " made the profile vanish";
    EXPECT_EQ(entries[0].profile.id, profile.id);
  }
}

}  // namespace
}  // namespace quorvel::core
