/*
 * Turns what the settings service and the profile store know about unreadable files into messages
 * for the user, with paths and reasons passed through ForTerminal.
 */
#include "stored_documents.h"

#include "terminal_text.h"

namespace quorvel::cli {

void ReportBrokenSettings(core::SettingsService& settings, std::ostream& out) {
  // The returned settings are dropped: the call is here for the load, after which BrokenFile() can
  // tell whether the file was unreadable.
  settings.Current();
  const auto broken = settings.BrokenFile();
  if (!broken) return;
  out << "quorvel-host: the settings file " << ForTerminal(broken->original.string()) << " could not be read ("
      << ForTerminal(broken->reason) << "); ";
  if (broken->movedTo.empty()) {
    out << "it could not be moved aside either; the defaults are used";
  } else {
    out << "it was moved to " << ForTerminal(broken->movedTo.string()) << " and the defaults are used";
  }
  out << std::endl;
}

void ReportSkippedProfiles(const std::vector<core::SkippedProfileFile>& skipped, std::ostream& out) {
  for (const auto& file : skipped) {
    out << "quorvel-host: skipped " << ForTerminal(file.file.string()) << ": " << ForTerminal(file.reason) << '\n';
  }
  out.flush();
}

}  // namespace quorvel::cli
