#pragma once
// Unpacks the runtime bundle into the data directory once per version and loads its layout.
#include <filesystem>
#include <ostream>
#include <string>

#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/storage/app_paths.h"

namespace quorvel::cli {

// Progress goes to `progress` (a bar on a terminal, a line per step otherwise).
core::RuntimeLayout PrepareRuntime(const core::AppPaths& paths, const std::filesystem::path& bundle,
                                   const std::string& version, std::ostream& progress);

}  // namespace quorvel::cli
