#pragma once
// Unpacks the runtime bundle into the data directory once per version and loads its layout.
#include <filesystem>
#include <ostream>
#include <stop_token>
#include <string>

#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/storage/app_paths.h"

namespace quorvel::cli {

// Progress goes to `progress` (a bar on a terminal, a line per step otherwise), and so does a note of the
// entries that were left out. `cancel` stops the unpacking within a buffer of the entry under way
// (OperationCancelled), leaving nothing.
core::RuntimeLayout PrepareRuntime(const core::AppPaths& paths, const std::filesystem::path& bundle,
                                   const std::string& version, std::ostream& progress, std::stop_token cancel = {});

}  // namespace quorvel::cli
