#include "quorvel/core/storage/settings_service.h"

namespace quorvel::core {

SettingsService::SettingsService(const AppPaths& paths) : store_(paths.SettingsFile()) {}

AppSettings SettingsService::Current() {
  std::lock_guard lock(gate_);
  if (!current_) current_ = store_.Load();
  return *current_;
}

void SettingsService::Update(const Transformation& change) {
  AppSettings next = change(Current());
  {
    std::lock_guard lock(gate_);
    current_ = next;
  }
  store_.Save(next);
  changed_.Raise(next);
}

}  // namespace quorvel::core
