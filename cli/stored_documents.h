#pragma once
// What the commands tell the user about stored documents that could not be read.
#include <ostream>
#include <vector>

#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"

namespace quorvel::cli {

// Loads the settings; when the file could not be read and was moved aside, says so on `out`.
void ReportBrokenSettings(core::SettingsService& settings, std::ostream& out);

// One line per profile file that was skipped, naming the file and why.
void ReportSkippedProfiles(const std::vector<core::SkippedProfileFile>& skipped, std::ostream& out);

}  // namespace quorvel::cli
