#include "data_directory.h"

#include <cstdlib>
#include <stdexcept>

#include "host_options.h"

namespace quorvel::cli {
namespace {

constexpr const char* kApplicationDirectoryName = "quorvel";

// A variable that is set, not empty and an absolute path; relative values are ignored, as the XDG rules say.
const char* AbsolutePathVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::filesystem::path DefaultDataDirectory() {
  if (const char* dataHome = AbsolutePathVariable("XDG_DATA_HOME")) {
    return std::filesystem::path(dataHome) / kApplicationDirectoryName;
  }
  if (const char* home = AbsolutePathVariable("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / kApplicationDirectoryName;
  }
  throw std::runtime_error("no data directory: give --data-dir, or set XDG_DATA_HOME or HOME");
}

core::AppPaths HostOptions::Paths() const {
  return core::AppPaths(dataDirectory.empty() ? DefaultDataDirectory() : std::filesystem::path(dataDirectory));
}

}  // namespace quorvel::cli
