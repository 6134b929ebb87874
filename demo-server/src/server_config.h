#pragma once
// What the server reads from the configuration directory the host prepares: the title from the
// configuration file and the ban and white lists.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quorvel::demo {

struct ServerConfig {
  std::string title;  // empty: use the profile name
  bool whitelistOnly = false;
  std::set<std::string> banned;
  std::set<std::string> whitelisted;
  std::vector<std::string> warnings;  // problems worth one console line each; never fatal
};

// Reads <directory>/serverconfig.json and the two list files. Missing files give defaults; a broken
// configuration gives defaults and a warning.
ServerConfig LoadServerConfig(const std::filesystem::path& directory);

}  // namespace quorvel::demo
