/*
 * Serves settings from a cached copy and changes them through the file. Current loads once and
 * then answers from memory, while Update reads the file afresh, so that changes by other programs
 * are kept. Both put defaults in place of unusable values and remember which. `gate_` guards the
 * cached members, the file lock the whole update.
 */
#include "quorvel/core/storage/settings_service.h"

#include <stdexcept>

#include "quorvel/core/services/file_log.h"
#include "quorvel/core/storage/file_lock.h"

namespace quorvel::core {
namespace {

constexpr const char* kSettingsLockName = "settings.lock";

}  // namespace

SettingsService::SettingsService(const AppPaths& paths)
    : store_(paths.SettingsFile()), lockPath_(paths.Root() / kSettingsLockName) {}

AppSettings SettingsService::LoadUsable(std::vector<InvalidSetting>& replaced) {
  const AppSettings stored = store_.Load();
  replaced = FindInvalidSettings(stored);
  for (const auto& setting : replaced) {
    FileLog::Write("The settings file " + store_.Path().string() + " holds a value that cannot be used (" +
                   setting.ToString() + "); the default " + setting.defaultValue.dump() + " is used");
  }
  return replaced.empty() ? stored : WithDefaultsFor(stored, replaced);
}

AppSettings SettingsService::Current() {
  std::lock_guard lock(gate_);
  if (!current_) current_ = LoadUsable(replaced_);
  return *current_;
}

std::vector<InvalidSetting> SettingsService::ReplacedValues() const {
  std::lock_guard lock(gate_);
  return replaced_;
}

void SettingsService::Update(const Transformation& change) {
  AppSettings next;
  {
    // Read, change and write as one step against other programs on this data directory.
    FileLock shared = FileLock::Acquire(lockPath_);
    std::vector<InvalidSetting> replaced;
    // `change` runs under the settings lock, so calling Update from inside it would wait forever.
    next = change(LoadUsable(replaced));
    // Checked before the cache and the file are written: a refused change alters neither.
    if (const auto invalid = FindInvalidSettings(next); !invalid.empty()) {
      throw std::invalid_argument(invalid.front().ToString());
    }
    {
      std::lock_guard lock(gate_);
      current_ = next;
      replaced_ = std::move(replaced);
    }
    store_.Save(next);
  }
  // Raised after both locks are released, so a handler may call Current or Update itself.
  changed_.Raise(next);
}

}  // namespace quorvel::core
