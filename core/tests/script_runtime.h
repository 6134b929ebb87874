#pragma once
// A runtime directory whose executable is a shell script: a hosted server that does exactly what a test says,
// for quorvel-host --runtime-dir.
#include <filesystem>
#include <string>

#include "temporary_directory.h"

namespace quorvel::core::testing {

// Writes the runtime's manifest and the script `script` (with permissions `mode`) into `directory`.
inline std::filesystem::path ScriptRuntime(const std::filesystem::path& directory, const std::string& script,
                                           std::filesystem::perms mode = std::filesystem::perms::owner_all) {
  std::filesystem::create_directories(directory);
  WriteText(directory / "runtime-manifest.json",
            R"({"runtimeDirectory": ".", "appFile": "server.sh", "executable": "server.sh", "extraPath": "."})");
  WriteText(directory / "server.sh", script);
  std::filesystem::permissions(directory / "server.sh", mode);
  return directory;
}

}  // namespace quorvel::core::testing
