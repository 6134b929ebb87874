/*
 * Turns what loading the stored documents found wrong into one-line notes for the user. File
 * names, reasons and values pass through the terminal escaping first, so a hand-edited file cannot
 * send control sequences.
 */
#include "stored_documents.h"

#include "terminal_text.h"

namespace quorvel::cli {

std::string SettingText(const core::json::Json& value) {
  if (value.is_string()) return ForTerminal(value.get<std::string>());
  if (value.is_null()) return "(none)";
  // Indent -1 keeps the value on one line, and the replace handler substitutes invalid UTF-8 where
  // the default handler would throw.
  return ForTerminal(value.dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
}

namespace {

void ReportReplacedValues(const core::SettingsService& settings, std::ostream& out) {
  for (const auto& setting : settings.ReplacedValues()) {
    out << "quorvel-host: the settings file " << ForTerminal(settings.File().string()) << " holds " << setting.field
        << ' ' << SettingText(setting.value) << ", which cannot be used (it expects " << ForTerminal(setting.rule)
        << "); the default " << SettingText(setting.defaultValue) << " is used" << std::endl;
  }
}

}  // namespace

void ReportBrokenSettings(core::SettingsService& settings, std::ostream& out) {
  // Called for its effect: the load must come before the replaced values and the broken file are
  // asked for.
  settings.Current();
  ReportReplacedValues(settings, out);
  const auto broken = settings.BrokenFile();
  if (!broken) return;
  out << "quorvel-host: the settings file " << ForTerminal(broken->original.string()) << " could not be read ("
      << ForTerminal(broken->reason) << "); ";
  // An empty `movedTo` means the unreadable file is still in its place.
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
