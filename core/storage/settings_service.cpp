#include "quorvel/core/storage/settings_service.h"

#include "quorvel/core/storage/file_lock.h"

namespace quorvel::core {
namespace {

constexpr const char* kSettingsLockName = "settings.lock";

}  // namespace

SettingsService::SettingsService(const AppPaths& paths)
    : store_(paths.SettingsFile()), lockPath_(paths.Root() / kSettingsLockName) {}

AppSettings SettingsService::Current() {
  std::lock_guard lock(gate_);
  if (!current_) current_ = store_.Load();
  return *current_;
}

void SettingsService::Update(const Transformation& change) {
  AppSettings next;
  {
    // Read, change and write as one step against other programs on this data directory.
    FileLock shared = FileLock::Acquire(lockPath_);
    next = change(store_.Load());
    {
      std::lock_guard lock(gate_);
      current_ = next;
    }
    store_.Save(next);
  }
  changed_.Raise(next);
}

}  // namespace quorvel::core
