#pragma once
// The current settings, loaded on first use and changed only as whole records: each change makes a new record,
// saves it at once and announces it. Changes made to the file by anybody else are not noticed by Current, but
// every Update reads the file again under a lock shared with other programs, so that no change is lost.
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvel/core/event.h"
#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/json_file_store.h"

namespace quorvel::core {

class SettingsService {
 public:
  using Transformation = std::function<AppSettings(const AppSettings&)>;

  explicit SettingsService(const AppPaths& paths);

  // Defaults for a missing, null or broken file; a broken file is moved aside first (BrokenFile tells where).
  // A value that cannot be used (FindInvalidSettings) is replaced by its default (ReplacedValues tells which).
  // A read error raises filesystem_error.
  AppSettings Current();

  // Under the settings lock: reads the file again, applies `change`, saves the result, and raises Changed with
  // it. When `change` fails, or leaves a value that cannot be used (invalid_argument, "setting capacity:
  // expects ..."), nothing changes; when the save fails the new record is already current and Changed is not
  // raised.
  void Update(const Transformation& change);

  // The settings file that could not be read and was moved aside, if that happened.
  std::optional<SetAsideDocument> BrokenFile() const { return store_.LastSetAside(); }
  const std::filesystem::path& File() const { return store_.Path(); }
  // The values of the file that could not be used and were replaced by their defaults, at the last reading.
  std::vector<InvalidSetting> ReplacedValues() const;

  Event<AppSettings>& Changed() { return changed_; }

 private:
  // The file's record with the values that cannot be used replaced by their defaults; those go to `replaced`
  // and to the log.
  AppSettings LoadUsable(std::vector<InvalidSetting>& replaced);

  JsonFileStore<AppSettings> store_;
  std::filesystem::path lockPath_;
  mutable std::mutex gate_;  // guards current_ and replaced_; the store serialises its own file access
  std::optional<AppSettings> current_;
  std::vector<InvalidSetting> replaced_;
  Event<AppSettings> changed_;
};

}  // namespace quorvel::core
