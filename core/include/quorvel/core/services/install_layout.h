#pragma once
// Where a program of Quorvel finds the files that come with it, relative to its own executable, so that a build
// tree and an installation unpacked anywhere work alike:
//   build tree:    bin/quorvel, bin/launcher, bin/libquorvel_sound.so, bundle/runtime-bundle.zip
//   installation:  bin/quorvel, lib/quorvel/launcher, lib/quorvel/libquorvel_sound.so,
//                  share/quorvel/runtime-bundle.zip
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::core {

class InstallLayout {
 public:
  static constexpr std::string_view kLauncherName = "launcher";
  static constexpr std::string_view kBundleName = "runtime-bundle.zip";

  explicit InstallLayout(std::filesystem::path executableDirectory) : bin_(std::move(executableDirectory)) {}
  // The layout around the running program (/proc/self/exe).
  static InstallLayout OfThisProgram();

  const std::filesystem::path& ExecutableDirectory() const { return bin_; }
  // A program file that comes with this one (the launcher, the sound module), where it exists.
  std::optional<std::filesystem::path> FindCompanion(std::string_view name) const;
  // The runtime bundle where it exists; else where an installation keeps it, so that an error can name the file
  // that is missing.
  std::filesystem::path BundlePath() const;

 private:
  std::filesystem::path bin_;
};

}  // namespace quorvel::core
