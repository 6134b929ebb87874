#pragma once
// The profiles: one JSON file per profile in the profiles directory, beside each profile's data file (which
// belongs to the hosted server; the store only reports it and deletes it with the profile).
//
// Every operation reads the directory again, and every save replaces a file atomically, so a reader sees either
// the old or the new profile. A change that reads a profile first (Touch) holds a lock shared with other
// programs on the same data directory, so that no change is lost.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/event.h"
#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/core/storage/profile.h"

namespace quorvel::core {

// A file in the profiles directory that looks like a profile but is not used as one.
struct SkippedProfileFile {
  std::filesystem::path file;
  std::string reason;
  friend bool operator==(const SkippedProfileFile&, const SkippedProfileFile&) = default;
};

struct ProfileListing {
  std::vector<ProfileEntry> entries;
  std::vector<SkippedProfileFile> skipped;
};

class ProfileStore {
 public:
  static constexpr std::string_view kProfileFileExtension = ".json";
  static constexpr std::string_view kDataFileExtension = ".data";

  explicit ProfileStore(AppPaths paths);

  // Every readable profile, most recently used (else created) first. Files with read errors or broken JSON, and
  // files not named after their profile's plain id (Profile::IsPlainId), are skipped and left on disk; a denied
  // access raises filesystem_error. No id is listed twice.
  std::vector<ProfileEntry> List() const { return ListWithSkipped().entries; }
  // The same, with the files that were skipped and why.
  ProfileListing ListWithSkipped() const;
  // The entry whose id equals `id` exactly, read from that id's file alone; nothing for an id that is not plain
  // or a file that List would skip.
  std::optional<ProfileEntry> Find(std::string_view id) const;
  // Saves the profile and returns its entry.
  ProfileEntry Add(const Profile& profile);
  // Replaces the profile's file, then raises Changed. An id that is not plain raises invalid_argument.
  void Save(const Profile& profile);
  // Sets the last-use time to now; an unknown id is ignored.
  void Touch(std::string_view id);
  // Removes exactly the profile's file, its data file and their temporary files (IsTemporaryFileOf), the
  // profile's file last; then raises Changed. Other files, such as another profile's "ID.old.json", stay.
  // While the profile is hosted (hosting_lock.h), by this program or another, raises InvalidOperationError naming
  // the process, and removes nothing.
  void Delete(std::string_view id);

  // The hosting lock of this data directory for the profile `id`, taken once the profile is known to exist, so
  // that a Delete either comes before or is refused. An unknown id raises invalid_argument; a session already
  // hosting raises InvalidOperationError naming its process.
  FileLock LockForHosting(std::string_view id);
  // Raises the same InvalidOperationError while a session hosts this data directory; takes nothing.
  void CheckNotHosted() const;

  // Raised after every Save and Delete, on the caller's thread.
  Event<>& Changed() { return changed_; }

 private:
  ProfileEntry ToEntry(const Profile& profile, const std::filesystem::path& directory) const;

  AppPaths paths_;
  Event<> changed_;
};

}  // namespace quorvel::core
