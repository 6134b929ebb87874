#pragma once
// The literals this server shares with the core. docs/hosted-server-contract.md is where they are written
// down; change them there first.
#include <string_view>

namespace quorvel::demo::contract {

// Command line: flags without a value.
inline constexpr std::string_view kHostedFlag = "--hosted";
inline constexpr std::string_view kHeadlessFlag = "--headless";
inline constexpr std::string_view kEventLinesFlag = "--event-lines";
// Command line: options followed by one value.
inline constexpr std::string_view kPortOption = "--port";
inline constexpr std::string_view kCapacityOption = "--capacity";
inline constexpr std::string_view kConfigDirOption = "--config-dir";
inline constexpr std::string_view kLogDirOption = "--log-dir";
inline constexpr std::string_view kHomeOption = "--home";
inline constexpr std::string_view kDataFileOption = "--data-file";
inline constexpr std::string_view kNameOption = "--name";
inline constexpr std::string_view kOptionAOption = "--option-a";
inline constexpr std::string_view kOptionBOption = "--option-b";
inline constexpr std::string_view kOptionCOption = "--option-c";
inline constexpr std::string_view kExtraOption = "--extra";

// Configuration directory contents.
inline constexpr std::string_view kConfigFileName = "serverconfig.json";
inline constexpr std::string_view kConfigSection = "server";
inline constexpr std::string_view kTitleMember = "title";
inline constexpr std::string_view kWhitelistOnlyMember = "whitelistOnly";
inline constexpr std::string_view kBanlistFileName = "banlist.txt";
inline constexpr std::string_view kWhitelistFileName = "whitelist.txt";

// Event lines.
inline constexpr std::string_view kEventMarker = "@@quorvel:";
inline constexpr std::string_view kLoadingKind = "loading";
inline constexpr std::string_view kReadyKind = "ready";
inline constexpr std::string_view kNamesKind = "names";

// Console input.
inline constexpr std::string_view kShutdownCommand = "shutdown";

}  // namespace quorvel::demo::contract
