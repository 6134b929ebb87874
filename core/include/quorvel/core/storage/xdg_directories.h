#pragma once
// Where a Linux desktop keeps an application's files, by the XDG base-directory rules: the data directory is
// shared by every Quorvel program of one user (the window and the headless host see the same profiles).
#include <filesystem>

namespace quorvel::core {

// $XDG_DATA_HOME/quorvel, else ~/.local/share/quorvel. Raises runtime_error when neither variable is usable.
std::filesystem::path XdgDataDirectory();
// $XDG_CACHE_HOME/quorvel, else ~/.cache/quorvel. Raises runtime_error when neither variable is usable.
std::filesystem::path XdgCacheDirectory();

}  // namespace quorvel::core
