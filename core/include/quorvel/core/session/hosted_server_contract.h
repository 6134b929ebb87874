#pragma once
// The literals the core shares with every hosted server. docs/hosted-server-contract.md is where they are
// written down; change them there first, then here and in the servers, in one change. The event-line marker
// belongs to JsonLineCodec (quorvel/core/storage/json_line_codec.h).
#include <array>
#include <string_view>

namespace quorvel::core::contract {

// Runtime bundle.
inline constexpr std::string_view kManifestFileName = "runtime-manifest.json";
inline constexpr std::string_view kBundleRootPlaceholder = "{bundleRoot}";

// Base arguments (F1-F8) and the fixed name beside the configuration directory.
inline constexpr std::string_view kHostedFlag = "--hosted";           // F1
inline constexpr std::string_view kHeadlessFlag = "--headless";       // F2
inline constexpr std::string_view kPortOption = "--port";             // F3
inline constexpr std::string_view kCapacityOption = "--capacity";     // F4
inline constexpr std::string_view kEventLinesFlag = "--event-lines";  // F5
inline constexpr std::string_view kConfigDirOption = "--config-dir";  // F6
inline constexpr std::string_view kLogDirOption = "--log-dir";        // F7
inline constexpr std::string_view kHomeOption = "--home";             // F8
inline constexpr std::string_view kLogDirectoryName = "logs";

// Profile arguments (P1-P6) and the words of optionC (W1-W3).
inline constexpr std::string_view kDataFileOption = "--data-file";  // P1
inline constexpr std::string_view kNameOption = "--name";           // P2
inline constexpr std::string_view kOptionAOption = "--option-a";    // P3
inline constexpr std::string_view kOptionBOption = "--option-b";    // P4
inline constexpr std::string_view kOptionCOption = "--option-c";    // P5
inline constexpr std::string_view kExtraOption = "--extra";         // P6
inline constexpr std::string_view kOptionCWord1 = "north";          // W1, optionC 1
inline constexpr std::string_view kOptionCWord2 = "south";          // W2, optionC 2
inline constexpr std::string_view kOptionCWordOther = "mixed";      // W3, any other value

// Environment (V1-V6) and the two fixed values.
inline constexpr std::string_view kHomeVariable = "HOME";                                            // V1
inline constexpr std::string_view kLibraryPathVariable = "LD_LIBRARY_PATH";                          // V2
inline constexpr std::string_view kDataHomeVariable = "XDG_DATA_HOME";                               // V3
inline constexpr std::string_view kGlobalizationVariable = "DOTNET_SYSTEM_GLOBALIZATION_INVARIANT";  // V4
inline constexpr std::string_view kGlobalizationValue = "1";
inline constexpr std::string_view kTelemetryVariable = "DOTNET_CLI_TELEMETRY_OPTOUT";  // V5
inline constexpr std::string_view kTelemetryValue = "1";
inline constexpr std::string_view kRuntimeRootVariable = "DOTNET_ROOT";  // V6, only with a bundle executable

// Configuration directory, file, section and auxiliary files.
inline constexpr std::string_view kConfigDirectoryName = "config";
inline constexpr std::string_view kConfigFileName = "serverconfig.json";
inline constexpr std::string_view kConfigSection = "server";
inline constexpr std::array<std::string_view, 2> kAuxiliaryFileNames{"banlist.txt", "whitelist.txt"};

// The 20 members the core writes into the section, in this order.
inline constexpr std::array<std::string_view, 20> kConfigMembers{"title",
                                                                 "maxClients",
                                                                 "reservedSlots",
                                                                 "whitelistOnly",
                                                                 "requireLogin",
                                                                 "announceToLan",
                                                                 "verboseLog",
                                                                 "autoSave",
                                                                 "pauseWhenEmpty",
                                                                 "allowChat",
                                                                 "announceJoins",
                                                                 "restrictCommands",
                                                                 "idleWarningMinutes",
                                                                 "idleKickMinutes",
                                                                 "logToFile",
                                                                 "allowRemoteConsole",
                                                                 "allowPortForwarding",
                                                                 "validateNames",
                                                                 "broadcastNames",
                                                                 "debugEvents"};

// Event kinds.
inline constexpr std::string_view kLoadingKind = "loading";
inline constexpr std::string_view kReadyKind = "ready";
inline constexpr std::string_view kNamesKind = "names";

// Console input.
inline constexpr std::string_view kShutdownCommand = "shutdown";

}  // namespace quorvel::core::contract
