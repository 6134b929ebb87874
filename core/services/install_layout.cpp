/*
 * Finds companion files and the bundle by testing fixed places relative to one directory, normally
 * that of the running executable.
 */
#include "quorvel/core/services/install_layout.h"

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {

fs::path LibraryDirectory(const fs::path& bin) { return bin / ".." / "lib" / "quorvel"; }
fs::path ShareDirectory(const fs::path& bin) { return bin / ".." / "share" / "quorvel"; }

// With the error_code overload, a path that cannot be examined counts as not there instead of
// raising.
bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

InstallLayout InstallLayout::OfThisProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return InstallLayout(error ? fs::current_path() : self.parent_path());
}

std::optional<fs::path> InstallLayout::FindCompanion(std::string_view name) const {
  // For a bin_ of "/usr/bin" the second candidate becomes "/usr/lib/quorvel/" plus the name.
  for (const fs::path& candidate : {bin_ / name, LibraryDirectory(bin_) / name}) {
    if (IsFile(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

fs::path InstallLayout::BundlePath() const {
  const fs::path installed = (ShareDirectory(bin_) / kBundleName).lexically_normal();
  for (const fs::path& candidate : {(bin_ / ".." / "bundle" / kBundleName).lexically_normal(), installed}) {
    if (IsFile(candidate)) return candidate;
  }
  // Nothing was found, so the returned path may not exist.
  return installed;
}

}  // namespace quorvel::core
