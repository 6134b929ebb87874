#include "quorvel/core/storage/profile_store.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "quorvel/core/storage/durable_file.h"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsAccessDenied(const fs::filesystem_error& e) {
  return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// A profile's id names its files, so it must stay one plain file name inside the profiles directory.
void RequireFileNameId(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument("profile id \"" + std::string(id) + "\" cannot name a file");
  }
}

// The profile in a file; nothing for a file that cannot be read or is not a profile's JSON.
std::optional<Profile> LoadProfile(const fs::path& path) {
  try {
    const auto text = ReadWholeFile(path);
    if (!text) return std::nullopt;
    return json::Deserialize<json::JsonFileOptions, Profile>(*text);
  } catch (const json::JsonError&) {
    return std::nullopt;
  } catch (const fs::filesystem_error& e) {
    if (IsAccessDenied(e)) throw;
    return std::nullopt;
  }
}

Timestamp SortKey(const Profile& profile) { return profile.lastUsedAt.value_or(profile.createdAt); }

}  // namespace

ProfileStore::ProfileStore(AppPaths paths) : paths_(std::move(paths)) {}

std::vector<ProfileEntry> ProfileStore::List() const {
  const fs::path directory = fs::absolute(paths_.ProfilesDirectory());
  std::vector<ProfileEntry> entries;
  for (const auto& file : fs::directory_iterator(directory)) {
    std::error_code error;
    if (!file.is_regular_file(error)) continue;
    const std::string name = file.path().filename().string();
    if (!EndsWith(name, kProfileFileExtension)) continue;
    if (auto profile = LoadProfile(file.path())) entries.push_back(ToEntry(*profile, directory));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    const auto keyA = SortKey(a.profile), keyB = SortKey(b.profile);
    return keyA != keyB ? keyA > keyB : a.profile.id < b.profile.id;
  });
  return entries;
}

std::optional<ProfileEntry> ProfileStore::Find(std::string_view id) const {
  for (auto& entry : List()) {
    if (entry.profile.id == id) return std::move(entry);
  }
  return std::nullopt;
}

ProfileEntry ProfileStore::Add(const Profile& profile) {
  Save(profile);
  return ToEntry(profile, fs::absolute(paths_.ProfilesDirectory()));
}

void ProfileStore::Save(const Profile& profile) {
  RequireFileNameId(profile.id);
  const fs::path file = paths_.ProfilesDirectory() / (profile.id + std::string(kProfileFileExtension));
  WriteFileAtomically(file, json::Serialize<json::JsonFileOptions>(profile) + '\n');
  changed_.Raise();
}

void ProfileStore::Touch(std::string_view id) {
  if (auto entry = Find(id)) Save(entry->profile.WithLastUsedAt(Now()));
}

void ProfileStore::Delete(std::string_view id) {
  RequireFileNameId(id);
  const std::string prefix = std::string(id) + '.';
  for (const auto& file : fs::directory_iterator(paths_.ProfilesDirectory())) {
    if (file.path().filename().string().starts_with(prefix)) fs::remove(file.path());
  }
  changed_.Raise();
}

ProfileEntry ProfileStore::ToEntry(const Profile& profile, const fs::path& directory) const {
  ProfileEntry entry{profile, (directory / (profile.id + std::string(kDataFileExtension))).string(), false, 0};
  std::error_code error;
  const auto size = fs::file_size(entry.dataFilePath, error);
  if (!error) {
    entry.dataFileExists = true;
    entry.dataFileSize = static_cast<std::int64_t>(size);
  }
  return entry;
}

}  // namespace quorvel::core
