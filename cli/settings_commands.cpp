/*
 * Builds a command-line group that prints the settings or changes one of them. The registering
 * functions only declare options; the work runs in callbacks once the command line has been
 * parsed. Both callbacks build a settings service over the chosen data directory and report a
 * broken file on standard error before they act. Listing, help text and assignment walk the same
 * field enumeration, so a field added there shows up in all three. The callbacks hold `options` by
 * reference, so it must outlive the parse.
 */
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "quorvel/core/storage/settings_service.h"
#include "quorvel/core/tunnel/relay_endpoint.h"
#include "stored_documents.h"
#include "terminal_text.h"
#include "value_text.h"

namespace quorvel::cli {
namespace {

using core::AppSettings;
using core::json::JsonFileOptions;

// Compared with the declared field name, not with what the user typed, so `RELAY` gets the same
// check.
constexpr std::string_view kRelayField = "relay";

std::string FieldNames() {
  std::string names;
  const AppSettings defaults;
  core::json::ForEachField(defaults, [&](std::string_view name, const auto&) {
    if (!names.empty()) names += ", ";
    names += name;
  });
  return names;
}

// Sets the field named `field` (in any letter case, as in the file) from its command-line text.
AppSettings WithField(AppSettings settings, std::string_view field, std::string_view text) {
  bool found = false;
  core::json::ForEachField(settings, [&](std::string_view name, auto& member) {
    // The walk cannot be left early, so `found` turns the remaining calls into no-ops after the
    // first match.
    if (found || !core::json::EqualsIgnoringCase(name, field)) return;
    found = true;
    try {
      // Writes to this function's own copy; if the relay check below throws, the copy is dropped
      // and the caller's settings are unchanged.
      member = ParseValueText<std::remove_cvref_t<decltype(member)>>(text);
      // Refused here as the settings screen refuses it; a value already in the file stays until it is replaced.
      if (name == kRelayField && !settings.relay.empty()) core::RelayEndpoint::ParseList(settings.relay);
    } catch (const std::invalid_argument& e) {
      // Puts the field first, as in "setting capacity: expects a whole number from 1 to 32, got
      // 0".
      throw std::invalid_argument("setting " + std::string(name) + ": " + e.what());
    }
  });
  if (!found) {
    throw std::invalid_argument("unknown setting '" + std::string(field) + "'; the settings are: " + FieldNames());
  }
  return settings;
}

void PrintFields(const AppSettings& settings) {
  core::json::ForEachField(settings, [](std::string_view name, const auto& member) {
    std::cout << name << ": " << SettingText(core::json::ToJson<JsonFileOptions>(member)) << '\n';
  });
}

void AddShowCommand(CLI::App& settings, const HostOptions& options) {
  auto* show = settings.add_subcommand("show", "Show the current settings");
  // Shared with the callback, which runs after this function has returned.
  auto json = std::make_shared<bool>(false);
  show->add_flag("--json", *json, "The settings file's JSON form");
  show->callback([&options, json] {
    core::SettingsService service(options.Paths());
    ReportBrokenSettings(service, std::cerr);
    const AppSettings current = service.Current();
    if (*json) {
      std::cout << core::json::Serialize<JsonFileOptions>(current) << '\n';
    } else {
      PrintFields(current);
    }
  });
}

void AddSetCommand(CLI::App& settings, const HostOptions& options) {
  auto* set = settings.add_subcommand(
      "set", "Change one setting. Fields: " + FieldNames() + ". Booleans take true or false; capacity takes " +
                 std::to_string(AppSettings::kMinCapacity) + " to " + std::to_string(AppSettings::kMaxCapacity) +
                 "; theme takes " + EnumChoices<core::ThemeChoice>() +
                 "; relay takes "
                 "host:port#pin (what quorvel-relay prints after 'devices connect with:'), or several separated "
                 "by commas, tried in turn; an empty VALUE clears lastProfileId, and relay back to the built-in "
                 "relay.");
  auto field = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  set->add_option("FIELD", *field, "Field name, as in the settings file")->required();
  // Required but may be empty: `settings set lastProfileId ""` stores null.
  set->add_option("VALUE", *value, "New value")->required();
  set->callback([&options, field, value] {
    core::SettingsService service(options.Paths());
    ReportBrokenSettings(service, std::cerr);
    // Applied to the file as it is under the settings lock, so a concurrent change of another field stays.
    service.Update([&](const AppSettings& current) { return WithField(current, *field, *value); });
  });
}

}  // namespace

void AddSettingsCommands(CLI::App& app, const HostOptions& options) {
  auto* settings = app.add_subcommand("settings", "Show and change the settings");
  // A bare `settings` is an error instead of doing nothing.
  settings->require_subcommand(1);
  AddShowCommand(*settings, options);
  AddSetCommand(*settings, options);
}

}  // namespace quorvel::cli
