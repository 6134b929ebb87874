/*
 * Builds the configuration from one JSON file and two plain name lists, all read through the same
 * size-limited reader. Problems never stop loading: they leave the defaults in place, and some add
 * a warning for the caller to print. The lists are read whatever became of the JSON file.
 */
#include "server_config.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "contract.h"

namespace quorvel::demo {
namespace {

// 1,048,576 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// The whole file, or nothing when it is missing, unreadable or larger than the bound.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A missing file ends here without a warning, since running without one is normal.
  if (error) return std::nullopt;
  if (size > kMaxConfigBytes) {
    warnings.push_back(fmt::format("{} is larger than {} bytes; ignored", path.string(), kMaxConfigBytes));
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One name per line. Blank lines are skipped and duplicates merge in the set.
std::set<std::string> ReadNameList(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  std::set<std::string> names;
  const auto text = ReadSmallFile(path, warnings);
  if (!text) return names;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    // For "  ada \r", first is 2 and last is 4, so 3 characters remain: "ada". This also copes
    // with Windows line ends.
    names.insert(line.substr(first, last - first + 1));
  }
  return names;
}

}  // namespace

ServerConfig LoadServerConfig(const std::filesystem::path& directory) {
  ServerConfig config;
  if (directory.empty()) return config;
  const auto file = directory / contract::kConfigFileName;
  if (const auto text = ReadSmallFile(file, config.warnings)) {
    // With exceptions off, broken JSON gives a discarded value, which the is_object tests reject;
    // an empty file ends the same way.
    const auto root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const auto section = root.is_object() ? root.find(contract::kConfigSection) : root.end();
    if (root.is_discarded() || !root.is_object()) {
      config.warnings.push_back(fmt::format("{} is not a JSON object; using defaults", file.string()));
    } else if (section != root.end() && section->is_object()) {
      // A member of the wrong type is ignored silently: a title of 5 leaves the title empty.
      if (const auto title = section->find(contract::kTitleMember); title != section->end() && title->is_string()) {
        config.title = title->get<std::string>();
      }
      if (const auto only = section->find(contract::kWhitelistOnlyMember);
          only != section->end() && only->is_boolean()) {
        config.whitelistOnly = only->get<bool>();
      }
    }
  }
  config.banned = ReadNameList(directory / contract::kBanlistFileName, config.warnings);
  config.whitelisted = ReadNameList(directory / contract::kWhitelistFileName, config.warnings);
  return config;
}

}  // namespace quorvel::demo
