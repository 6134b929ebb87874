#include "quorvel/core/storage/xdg_directories.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorvel::core {
namespace {

constexpr const char* kApplicationDirectoryName = "quorvel";

// A variable that is set, not empty and an absolute path; relative values are ignored, as the XDG rules say.
const char* AbsolutePathVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::filesystem::path XdgDirectory(const char* variable, const std::filesystem::path& underHome, const char* what) {
  if (const char* base = AbsolutePathVariable(variable)) return std::filesystem::path(base) / kApplicationDirectoryName;
  if (const char* home = AbsolutePathVariable("HOME"))
    return std::filesystem::path(home) / underHome / kApplicationDirectoryName;
  throw std::runtime_error(std::string("no ") + what + " directory: set " + variable + " or HOME");
}

}  // namespace

std::filesystem::path XdgDataDirectory() { return XdgDirectory("XDG_DATA_HOME", ".local/share", "data"); }
std::filesystem::path XdgCacheDirectory() { return XdgDirectory("XDG_CACHE_HOME", ".cache", "cache"); }

}  // namespace quorvel::core
