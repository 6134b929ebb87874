#include "quorvel/core/storage/profile_store.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <variant>

#include "quorvel/core/errors.h"
#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_lock.h"
#include "quorvel/core/storage/hosting_lock.h"
#include "quorvel/core/storage/json_file_store.h"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsAccessDenied(const fs::filesystem_error& e) {
  return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// A profile's id names its files, so it must be a plain id.
void RequirePlainId(std::string_view id) {
  if (!Profile::IsPlainId(id)) {
    throw std::invalid_argument("profile id \"" + std::string(id) + "\" is not a plain id (" + Profile::PlainIdRule() +
                                ")");
  }
}

// The profile in a file, or why the file is not one. A denied access raises.
std::variant<Profile, std::string> ReadProfile(const fs::path& path) {
  try {
    const auto text = ReadDocument(path);
    if (!text) return std::string("gone while listing");
    if (auto profile = json::Deserialize<json::JsonFileOptions, Profile>(*text)) return *profile;
    return std::string("holds null, not a profile");
  } catch (const json::JsonError& e) {
    return std::string(e.what());
  } catch (const FileTooLargeError& e) {
    return DescribeTooLarge(e);
  } catch (const fs::filesystem_error& e) {
    if (IsAccessDenied(e)) throw;
    return std::string(e.code().message());
  }
}

// The profile of the profile file named `fileName`, or why it is not used: only a file named after its own
// plain id is, so that no id leads outside the profiles directory, and a copied or renamed file neither lists
// one profile twice nor makes a second file for it.
std::variant<Profile, std::string> LoadProfile(const fs::path& directory, const std::string& fileName) {
  auto loaded = ReadProfile(directory / fileName);
  const auto* profile = std::get_if<Profile>(&loaded);
  if (profile == nullptr) return loaded;
  const std::string quotedId = json::Json(profile->id).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  if (!Profile::IsPlainId(profile->id)) {
    return "its id " + quotedId + " is not a plain id (" + Profile::PlainIdRule() + ")";
  }
  const std::string ownName = profile->id + std::string(ProfileStore::kProfileFileExtension);
  if (fileName != ownName) return "it holds the profile " + quotedId + ", whose file is " + ownName;
  return loaded;
}

constexpr const char* kProfilesLockName = "profiles.lock";

// Refuses to delete the profile `id` while it is hosted: the server would write its data file again when it
// stops, and leave a data file without a profile.
void RequireNotHosted(const AppPaths& paths, std::string_view id) {
  const auto holder = FindHostingHolder(paths);
  if (!holder) return;
  const std::string profile = "the profile " + std::string(id);
  if (!holder->profileId) {
    throw InvalidOperationError(profile + " cannot be deleted while " + holder->ProcessText() +
                                " hosts this data directory without saying which profile; stop that first");
  }
  if (*holder->profileId == id) {
    throw InvalidOperationError(profile + " is being hosted by " + holder->ProcessText() + "; stop hosting it first");
  }
}

// A profile that was never used sorts by its creation time.
Timestamp SortKey(const Profile& profile) { return profile.lastUsedAt.value_or(profile.createdAt); }

}  // namespace

ProfileStore::ProfileStore(AppPaths paths) : paths_(std::move(paths)) {}

ProfileListing ProfileStore::ListWithSkipped() const {
  const fs::path directory = fs::absolute(paths_.ProfilesDirectory());
  ProfileListing listing;
  for (const auto& file : fs::directory_iterator(directory)) {
    const std::string name = file.path().filename().string();
    if (!EndsWith(name, kProfileFileExtension)) continue;
    auto loaded = LoadProfile(directory, name);
    if (auto* profile = std::get_if<Profile>(&loaded)) {
      listing.entries.push_back(ToEntry(*profile, directory));
    } else {
      listing.skipped.push_back({file.path(), std::get<std::string>(loaded)});
    }
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    const auto keyA = SortKey(a.profile), keyB = SortKey(b.profile);
    return keyA != keyB ? keyA > keyB : a.profile.id < b.profile.id;
  });
  std::sort(listing.skipped.begin(), listing.skipped.end(),
            [](const SkippedProfileFile& a, const SkippedProfileFile& b) { return a.file < b.file; });
  return listing;
}

std::optional<ProfileEntry> ProfileStore::Find(std::string_view id) const {
  // A profile lives only in the file named after its id: that file alone is read.
  if (!Profile::IsPlainId(id)) return std::nullopt;
  const fs::path directory = fs::absolute(paths_.ProfilesDirectory());
  auto loaded = LoadProfile(directory, std::string(id) + std::string(kProfileFileExtension));
  if (auto* profile = std::get_if<Profile>(&loaded)) return ToEntry(*profile, directory);
  return std::nullopt;
}

ProfileEntry ProfileStore::Add(const Profile& profile) {
  // Saving first means a bad id throws before a data file path is built from it.
  Save(profile);
  return ToEntry(profile, fs::absolute(paths_.ProfilesDirectory()));
}

void ProfileStore::Save(const Profile& profile) {
  RequirePlainId(profile.id);
  const fs::path file = paths_.ProfilesDirectory() / (profile.id + std::string(kProfileFileExtension));
  WriteFileAtomically(file, json::Serialize<json::JsonFileOptions>(profile) + '\n');
  changed_.Raise();
}

void ProfileStore::Touch(std::string_view id) {
  // Held from the read through the save, so two Touch calls cannot write back each other's older
  // copy. The call waits until the lock is free, and an unknown id then changes nothing.
  FileLock shared = FileLock::Acquire(paths_.Root() / kProfilesLockName);
  if (auto entry = Find(id)) Save(entry->profile.WithLastUsedAt(Now()));
}

FileLock ProfileStore::LockForHosting(std::string_view id) {
  FileLock profiles = FileLock::Acquire(paths_.Root() / kProfilesLockName);
  if (!Find(id)) throw std::invalid_argument("no profile has the id \"" + std::string(id) + "\"");
  return TakeHostingLock(paths_, id);
}

void ProfileStore::CheckNotHosted() const {
  FileLock profiles = FileLock::Acquire(paths_.Root() / kProfilesLockName);
  if (auto holder = FindHostingHolder(paths_)) FailAlreadyHosted(paths_, *holder);
}

void ProfileStore::Delete(std::string_view id) {
  RequirePlainId(id);
  // Under the profiles lock, which a session takes the hosting lock under: no session starts meanwhile.
  FileLock profiles = FileLock::Acquire(paths_.Root() / kProfilesLockName);
  RequireNotHosted(paths_, id);
  const std::string profileFile = std::string(id) + std::string(kProfileFileExtension);
  const std::string dataFile = std::string(id) + std::string(kDataFileExtension);
  std::vector<fs::path> doomed;
  for (const auto& file : fs::directory_iterator(paths_.ProfilesDirectory())) {
    const std::string name = file.path().filename().string();
    if (name == dataFile || IsTemporaryFileOf(name, dataFile) || IsTemporaryFileOf(name, profileFile)) {
      doomed.push_back(file.path());
    }
  }
  // The profile's own file goes last: when a removal fails, the profile is still there to be deleted again.
  doomed.push_back(paths_.ProfilesDirectory() / profileFile);
  for (const auto& file : doomed) fs::remove(file);
  changed_.Raise();
}

ProfileEntry ProfileStore::ToEntry(const Profile& profile, const fs::path& directory) const {
  ProfileEntry entry{profile, (directory / (profile.id + std::string(kDataFileExtension))).string(), false, 0};
  std::error_code error;
  // The error_code form does not throw: a data file whose size cannot be read leaves the entry at
  // false and 0.
  const auto size = fs::file_size(entry.dataFilePath, error);
  if (!error) {
    entry.dataFileExists = true;
    entry.dataFileSize = static_cast<std::int64_t>(size);
  }
  return entry;
}

}  // namespace quorvel::core
