/*
 * Joins fixed names onto one root path. The directory getters share a helper that creates the
 * directory before returning it, so they touch the disk and can throw, while the file getters only
 * build a path and do not check that the file exists.
 */
#include "quorvel/core/storage/app_paths.h"

#include "quorvel/core/storage/durable_file.h"

namespace quorvel::core {
namespace {

constexpr const char* kProfilesDirectoryName = "profiles";
constexpr const char* kServerDirectoryName = "server";
constexpr const char* kServerHomeDirectoryName = "server-home";
constexpr const char* kSettingsFileName = "settings.json";
constexpr const char* kIdentityFileName = "identity.json";

}  // namespace

std::filesystem::path AppPaths::Directory(const char* name) const {
  auto path = root_ / name;
  // Missing levels are created with mode 0700; a directory that already exists keeps its mode.
  CreatePrivateDirectories(path);
  return path;
}

std::filesystem::path AppPaths::ProfilesDirectory() const { return Directory(kProfilesDirectoryName); }
std::filesystem::path AppPaths::ServerDirectory() const { return Directory(kServerDirectoryName); }
std::filesystem::path AppPaths::ServerHomeDirectory() const { return Directory(kServerHomeDirectoryName); }
std::filesystem::path AppPaths::SettingsFile() const { return root_ / kSettingsFileName; }
std::filesystem::path AppPaths::IdentityPath() const { return root_ / kIdentityFileName; }

}  // namespace quorvel::core
