#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "quorvel/core/services/name_generator.h"
#include "quorvel/core/storage/profile_store.h"
#include "stored_documents.h"
#include "terminal_text.h"
#include "value_text.h"

namespace quorvel::cli {
namespace {

using core::json::JsonFileOptions;

constexpr int kJsonIndent = 2;

template <typename T>
std::string Json(const T& value) {
  return core::json::ToJson<JsonFileOptions>(value).dump(kJsonIndent);
}

// "medium (2)", or "7" for a value without a name.
template <typename Enum>
std::string EnumText(Enum value) {
  const auto number = std::to_string(static_cast<std::underlying_type_t<Enum>>(value));
  // The JSON form decides whether the value has a name: a string is the member's name and is
  // printed with the number, anything else leaves the number alone.
  const auto json = core::json::ToJson<JsonFileOptions>(value);
  return json.is_string() ? json.template get<std::string>() + " (" + number + ")" : number;
}

std::string DataFileText(const core::ProfileEntry& entry) {
  return entry.dataFileExists ? fmt::format("{} bytes", entry.dataFileSize) : "no data file";
}

void PrintRow(const core::ProfileEntry& entry) {
  const auto& p = entry.profile;
  const std::string when =
      p.lastUsedAt ? "used " + core::FormatTimestamp(*p.lastUsedAt) : "created " + core::FormatTimestamp(p.createdAt);
  std::cout << fmt::format("{}  {:<27}  {}  {}\n", ForTerminal(p.id), ForTerminal(p.name), when, DataFileText(entry));
}

// Options are shown with both name and number, and ApplyOption accepts either form when a profile
// is added.
void PrintDetails(const core::ProfileEntry& entry) {
  const auto& p = entry.profile;
  std::cout << "id:            " << ForTerminal(p.id) << '\n'
            << "name:          " << ForTerminal(p.name) << '\n'
            << "optionA:       " << EnumText(p.optionA) << '\n'
            << "optionB:       " << EnumText(p.optionB) << '\n'
            << "optionC:       " << EnumText(p.optionC) << '\n'
            << "extraArgument: " << ForTerminal(p.extraArgument) << '\n'
            << "createdAt:     " << core::FormatTimestamp(p.createdAt) << '\n'
            << "lastUsedAt:    " << (p.lastUsedAt ? core::FormatTimestamp(*p.lastUsedAt) : "never") << '\n'
            << "dataFile:      " << ForTerminal(entry.dataFilePath) << " (" << DataFileText(entry) << ")\n";
}

// Turns a missing profile into an error that main can print. The entry is returned by value, so it
// outlives the store, which in the show command is only a temporary.
core::ProfileEntry RequireEntry(const core::ProfileStore& store, const std::string& id) {
  auto entry = store.Find(id);
  if (!entry) throw std::invalid_argument("no profile with id '" + id + "'");
  return *entry;
}

// An option value given as a number or a member name; the option's name prefixes any error.
template <typename Enum>
void ApplyOption(const std::optional<std::string>& text, const char* option, Enum& target) {
  // An option that was not given keeps the value the profile already has from Profile::New.
  if (!text) return;
  try {
    // The target is assigned only after the text has parsed, so a refused value leaves it
    // unchanged.
    target = ParseValueText<Enum>(*text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(option) + ": " + e.what() + "; choices: " + EnumChoices<Enum>());
  }
}

// The optionals tell an argument that was not given from one given as empty. The extra argument
// needs no such difference: left out, it is simply empty.
struct AddArguments {
  std::optional<std::string> name;
  std::optional<std::string> optionA, optionB, optionC;
  std::string extra;
};

void AddListCommand(CLI::App& profile, const HostOptions& options) {
  auto* list = profile.add_subcommand("list", "List the profiles, most recently used first");
  // CLI11 writes the flag during parsing, long after this function has returned, so the flag lives
  // on the heap and the callback's copy of the pointer keeps it alive. The other subcommands hold
  // their arguments the same way.
  auto json = std::make_shared<bool>(false);
  list->add_flag("--json", *json, "One JSON array of entries: profile, dataFilePath, dataFileExists, dataFileSize");
  list->callback([&options, json] {
    const auto listing = core::ProfileStore(options.Paths()).ListWithSkipped();
    // Skipped profiles are reported on standard error, so that with --json standard output holds
    // nothing but the array.
    ReportSkippedProfiles(listing.skipped, std::cerr);
    const auto& entries = listing.entries;
    if (*json) {
      std::cout << Json(entries) << '\n';
      return;
    }
    for (const auto& entry : entries) PrintRow(entry);
  });
}

void AddAddCommand(CLI::App& profile, const HostOptions& options) {
  auto* add = profile.add_subcommand("add", "Create a profile and print its id");
  auto args = std::make_shared<AddArguments>();
  add->add_option("--name", args->name, "Display name (default: a random two-word name)");
  add->add_option("--option-a", args->optionA, "Option A: " + EnumChoices<core::ProfileOptionA>() + "; default 1");
  add->add_option("--option-b", args->optionB, "Option B: " + EnumChoices<core::ProfileOptionB>() + "; default 0");
  add->add_option("--option-c", args->optionC, "Option C: " + EnumChoices<core::ProfileOptionC>() + "; default 0");
  add->add_option("--extra", args->extra, "Extra argument handed to the server");
  add->callback([&options, args] {
    core::Profile profile = core::Profile::New();
    // Only a missing --name leads to a generated one; an explicitly empty name is kept and refused
    // by the next check.
    profile.name = args->name ? *args->name : core::NameGenerator::Generate();
    // The search finds nothing both in an empty name and in one made of spaces and tabs, so both
    // are refused. An accepted name is not trimmed: " Ann" keeps its leading space.
    if (profile.name.find_first_not_of(" \t") == std::string::npos) {
      throw std::invalid_argument("--name: a profile needs a name that is not blank");
    }
    // All options are checked before the store is opened, so a bad one ends the command with
    // nothing added.
    ApplyOption(args->optionA, "--option-a", profile.optionA);
    ApplyOption(args->optionB, "--option-b", profile.optionB);
    ApplyOption(args->optionC, "--option-c", profile.optionC);
    profile.extraArgument = args->extra;
    // The id is read from the entry that Add returns, so it is printed only once adding has
    // succeeded.
    std::cout << core::ProfileStore(options.Paths()).Add(profile).profile.id << '\n';
  });
}

void AddDeleteCommand(CLI::App& profile, const HostOptions& options) {
  auto* remove = profile.add_subcommand("delete", "Delete a profile and its data file");
  auto id = std::make_shared<std::string>();
  remove->add_option("ID", *id, "Profile id")->required();
  remove->callback([&options, id] {
    core::ProfileStore store(options.Paths());
    // Called only for its exception: an unknown id stops the command before Delete is reached.
    RequireEntry(store, *id);
    store.Delete(*id);
  });
}

void AddShowCommand(CLI::App& profile, const HostOptions& options) {
  auto* show = profile.add_subcommand("show", "Show one profile");
  auto id = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  show->add_option("ID", *id, "Profile id")->required();
  show->add_flag("--json", *json, "The entry as JSON: profile, dataFilePath, dataFileExists, dataFileSize");
  show->callback([&options, id, json] {
    const auto entry = RequireEntry(core::ProfileStore(options.Paths()), *id);
    if (*json) {
      std::cout << Json(entry) << '\n';
    } else {
      PrintDetails(entry);
    }
  });
}

}  // namespace

void AddProfileCommands(CLI::App& app, const HostOptions& options) {
  auto* profile = app.add_subcommand("profile", "Create, list, show and delete profiles");
  // Exactly one subcommand must follow; CLI11 reports a bare "profile" as a command-line mistake.
  profile->require_subcommand(1);
  AddListCommand(*profile, options);
  AddAddCommand(*profile, options);
  AddDeleteCommand(*profile, options);
  AddShowCommand(*profile, options);
}

}  // namespace quorvel::cli
