#include "quorvel/core/session/launch_spec_builder.h"

#include "quorvel/core/errors.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/session/server_config_writer.h"

namespace quorvel::core {
namespace {

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Values other than 1 and 2, including ones the enumeration does not name, get the fallback word.
std::string_view OptionCWord(ProfileOptionC option) {
  switch (static_cast<std::int32_t>(option)) {
    case 1: return contract::kOptionCWord1;
    case 2: return contract::kOptionCWord2;
    default: return contract::kOptionCWordOther;
  }
}

std::vector<std::string> BaseArguments(const LaunchRequest& request, const std::filesystem::path& serverDirectory,
                                       const std::filesystem::path& configDirectory, const AppPaths& paths) {
  namespace c = contract;
  return {std::string(c::kHostedFlag),
          std::string(c::kHeadlessFlag),
          std::string(c::kPortOption),
          std::to_string(request.port),
          std::string(c::kCapacityOption),
          std::to_string(request.settings.capacity),
          std::string(c::kEventLinesFlag),
          std::string(c::kConfigDirOption),
          configDirectory.string(),
          std::string(c::kLogDirOption),
          (serverDirectory / c::kLogDirectoryName).string(),
          std::string(c::kHomeOption),
          paths.ServerHomeDirectory().string()};
}

}  // namespace

std::vector<std::string> LaunchSpecBuilder::ProfileArguments(const ProfileEntry& entry) {
  namespace c = contract;
  const Profile& profile = entry.profile;
  std::vector<std::string> arguments{
      std::string(c::kDataFileOption), entry.dataFilePath,
      std::string(c::kNameOption),     profile.name,
      std::string(c::kOptionAOption),  std::to_string(static_cast<std::int32_t>(profile.optionA)),
      std::string(c::kOptionBOption),  std::to_string(static_cast<std::int32_t>(profile.optionB)),
      std::string(c::kOptionCOption),  std::string(OptionCWord(profile.optionC))};
  const auto extra = TrimWhiteSpace(profile.extraArgument);
  if (!extra.empty()) {
    arguments.emplace_back(c::kExtraOption);
    arguments.emplace_back(extra);
  }
  return arguments;
}

ProcessStartSpec LaunchSpecBuilder::Build(const RuntimeLayout& layout, const AppPaths& paths,
                                          const LaunchRequest& request,
                                          const std::optional<std::string>& launcherPath) {
  namespace c = contract;
  const auto serverDirectory = paths.ServerDirectory();
  const auto configDirectory = serverDirectory / c::kConfigDirectoryName;
  // Written to the same directory that BaseArguments passes on the command line; the two have to
  // stay in step.
  ServerConfigWriter::Write(configDirectory, request.settings);

  auto arguments = BaseArguments(request, serverDirectory, configDirectory, paths);
  for (auto& argument : ProfileArguments(request.entry)) arguments.push_back(std::move(argument));

  const std::string home = paths.ServerHomeDirectory().string();
  auto environment = layout.BuildEnvironment();
  // These assignments come after BuildEnvironment and replace equal names, so a manifest cannot
  // override the home, library path or other variables set here.
  environment.insert_or_assign(std::string(c::kHomeVariable), home);
  environment.insert_or_assign(std::string(c::kLibraryPathVariable), layout.ExtraPath().string());
  environment.insert_or_assign(std::string(c::kDataHomeVariable), home);
  environment.insert_or_assign(std::string(c::kGlobalizationVariable), std::string(c::kGlobalizationValue));
  environment.insert_or_assign(std::string(c::kTelemetryVariable), std::string(c::kTelemetryValue));

  if (const auto executable = layout.Executable()) {
    environment.insert_or_assign(std::string(c::kRuntimeRootVariable), layout.RuntimeRoot().string());
    return {executable->string(), std::move(arguments), serverDirectory.string(), std::move(environment)};
  }
  // Reached when the runtime has no executable of its own; without a launcher there is nothing to
  // start.
  if (!launcherPath) throw InvalidOperationError(std::string(kNoLauncherMessage));
  std::vector<std::string> launcherArguments{layout.RuntimeRoot().string(), layout.AppFile().string()};
  // The arguments are moved out of the vector, which must not be used afterwards.
  launcherArguments.insert(launcherArguments.end(), std::make_move_iterator(arguments.begin()),
                           std::make_move_iterator(arguments.end()));
  return {*launcherPath, std::move(launcherArguments), serverDirectory.string(), std::move(environment)};
}

}  // namespace quorvel::core
