/*
 * Picks the directory for the command line's data, preferring an explicit choice over the XDG
 * lookup.
 */
#include "data_directory.h"

#include <stdexcept>

#include "host_options.h"
#include "quorvel/core/storage/xdg_directories.h"

namespace quorvel::cli {

std::filesystem::path DefaultDataDirectory() {
  try {
    return core::XdgDataDirectory();
  } catch (const std::runtime_error&) {
    throw std::runtime_error("no data directory: give --data-dir, or set XDG_DATA_HOME or HOME");
  }
}

core::AppPaths HostOptions::Paths() const {
  // The default is looked up only when needed, so an explicit directory works without HOME.
  return core::AppPaths(dataDirectory.empty() ? DefaultDataDirectory() : std::filesystem::path(dataDirectory));
}

}  // namespace quorvel::cli
