#pragma once
// Where the core keeps everything, below one application data directory. Directory paths are created (private
// to the user) each time they are asked for, so a directory removed behind the application's back comes back.
#include <filesystem>

namespace quorvel::core {

class AppPaths {
 public:
  explicit AppPaths(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& Root() const { return root_; }

  std::filesystem::path ProfilesDirectory() const;
  // The hosted server's working directory and configuration.
  std::filesystem::path ServerDirectory() const;
  // The home directory the hosted server is given.
  std::filesystem::path ServerHomeDirectory() const;

  std::filesystem::path SettingsFile() const;
  std::filesystem::path IdentityPath() const;

 private:
  std::filesystem::path Directory(const char* name) const;

  std::filesystem::path root_;
};

}  // namespace quorvel::core
