#pragma once
#include <filesystem>

namespace quorvel::cli {

// $XDG_DATA_HOME/quorvel, else ~/.local/share/quorvel. Raises runtime_error when neither variable is usable.
std::filesystem::path DefaultDataDirectory();

}  // namespace quorvel::cli
