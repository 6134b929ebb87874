#include "quorvel/core/session/server_config_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_descriptor.h"
#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {
namespace {

using json::Json;

// The file's root object; a fresh one when the file is missing, is not JSON or holds something else.
Json ReadRootObject(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  Json root = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return Json::object();
  return root;
}

// Made only where nothing stands, never through a symbolic link: a link planted in the configuration directory
// must not make the host create its target somewhere else. A file already there, or a link to one (a shared ban
// list), is left as it is; a link to nothing, or anything that is not a file, is refused.
void CreateEmptyWhenMissing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) FailWith("cannot create", file, errno);
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status target = fs::status(file, error);
  if (fs::is_regular_file(target)) return;
  if (fs::is_symlink(fs::symlink_status(file, error)) && !fs::exists(target)) {
    const std::string what = "will not create the file through the symbolic link there, which points to " +
                             fs::read_symlink(file, error).string() + " (nothing)";
    FailWith(what.c_str(), file, ELOOP);
  }
  FailWith("cannot use, as it is not a regular file", file, EEXIST);
}

}  // namespace

void ServerConfigWriter::Write(const std::filesystem::path& directory, const AppSettings& settings) {
  std::filesystem::create_directories(directory);
  const auto file = directory / contract::kConfigFileName;
  const std::optional<std::string> existing = ReadWholeFile(file);
  Json root = ReadRootObject(existing);

  const std::string sectionName(contract::kConfigSection);
  auto found = root.find(sectionName);
  Json section = found != root.end() && found->is_object() ? *found : Json::object();

  // Computed in 64 bits: six times the largest 32-bit value must not overflow.
  const std::int64_t timing = settings.timingValue;
  const Json values[] = {settings.serverText,
                         settings.capacity,
                         0,
                         false,
                         false,
                         false,
                         false,
                         true,
                         false,
                         true,
                         true,
                         false,
                         std::max<std::int64_t>(timing, 5),
                         std::max<std::int64_t>(6 * timing, 30),
                         true,
                         false,
                         false,
                         true,
                         true,
                         false};
  static_assert(std::size(values) == contract::kConfigMembers.size());
  for (std::size_t i = 0; i < contract::kConfigMembers.size(); ++i) {
    section[std::string(contract::kConfigMembers[i])] = values[i];
  }
  root[sectionName] = std::move(section);

  for (const auto name : contract::kAuxiliaryFileNames) CreateEmptyWhenMissing(directory / name);

  // A title that is not valid UTF-8 is written with U+FFFD rather than failing the start.
  const std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
  // Most starts change nothing: the durable rewrite (two waits for the disk) is then left out, and the server
  // starts that much sooner.
  if (existing != text) WriteFileAtomically(file, text);
}

}  // namespace quorvel::core
