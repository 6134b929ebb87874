#pragma once
// Turns a launch request into the hosted server's start description, merging its configuration file on the way.
// The argument and environment literals are those of docs/hosted-server-contract.md (hosted_server_contract.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/session/process_start_spec.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/profile.h"

namespace quorvel::core {

// What one start of a session's server needs.
struct LaunchRequest {
  ProfileEntry entry;
  AppSettings settings;
  std::int32_t port = 0;

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

class LaunchSpecBuilder {
 public:
  static constexpr std::string_view kNoLauncherMessage =
      "The runtime bundle names no executable and no launcher path was given";

  // Writes the configuration (ServerConfigWriter), then returns the bundle's executable with the server
  // arguments, or, when the bundle names none, the launcher with the runtime root and the application file
  // before them. No executable and no launcher: InvalidOperationError.
  static ProcessStartSpec Build(const RuntimeLayout& layout, const AppPaths& paths, const LaunchRequest& request,
                                const std::optional<std::string>& launcherPath);

  // The 10 or 12 arguments that describe the profile. An extra argument of only white space counts as empty.
  static std::vector<std::string> ProfileArguments(const ProfileEntry& entry);
};

}  // namespace quorvel::core
