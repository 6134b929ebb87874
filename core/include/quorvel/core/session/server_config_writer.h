#pragma once
// Merges the core's members into the hosted server's configuration file before every start.
#include <filesystem>

#include "quorvel/core/storage/app_settings.h"

namespace quorvel::core {

class ServerConfigWriter {
 public:
  // Creates `directory` when missing; sets the 20 members of the section in serverconfig.json there, keeping
  // every other member of the file and of the section; creates the auxiliary files when missing (an existing
  // one keeps its content), never through a symbolic link: one that points to nothing raises filesystem_error
  // naming it. A file that is not JSON, or whose root is not an object, is replaced by a fresh object. Read and
  // write errors raise filesystem_error. The file is replaced atomically.
  static void Write(const std::filesystem::path& directory, const AppSettings& settings);
};

}  // namespace quorvel::core
