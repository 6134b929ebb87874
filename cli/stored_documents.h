#pragma once
// What the commands tell the user about stored documents that could not be read.
#include <ostream>
#include <string>
#include <vector>

#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"

namespace quorvel::cli {

// Loads the settings; when the file could not be read and was moved aside, or holds values that cannot be used
// and were replaced by their defaults, says so on `out`.
void ReportBrokenSettings(core::SettingsService& settings, std::ostream& out);

// A setting's value as `settings show` prints it: texts without quotes, "(none)" for nothing.
std::string SettingText(const core::json::Json& value);

// One line per profile file that was skipped, naming the file and why.
void ReportSkippedProfiles(const std::vector<core::SkippedProfileFile>& skipped, std::ostream& out);

}  // namespace quorvel::cli
