#pragma once
// What every command of quorvel-host shares: the options given before the command.
#include <string>

#include "quorvel/core/storage/app_paths.h"

namespace quorvel::cli {

struct HostOptions {
  // Empty: the default data directory (data_directory.h).
  std::string dataDirectory;

  core::AppPaths Paths() const;
};

}  // namespace quorvel::cli
