#include "quorvel/core/session/runtime_layout.h"

#include <cerrno>
#include <system_error>

#include "quorvel/core/errors.h"
#include "quorvel/core/session/hosted_server_contract.h"
#include "quorvel/core/storage/durable_file.h"

namespace quorvel::core {

// The root is made absolute and normalised because LiesInside compares paths as text.
RuntimeLayout::RuntimeLayout(std::filesystem::path root, RuntimeManifest manifest)
    : root_(std::filesystem::absolute(root).lexically_normal()), manifest_(std::move(manifest)) {}

RuntimeLayout RuntimeLayout::Load(const std::filesystem::path& root) {
  const auto file = root / contract::kManifestFileName;
  const auto text = ReadWholeFile(file);
  if (!text) {
    throw std::filesystem::filesystem_error("cannot read the runtime manifest", file,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::optional<RuntimeManifest> manifest;
  try {
    manifest = json::Deserialize<json::JsonFileOptions, RuntimeManifest>(*text);
  } catch (const json::JsonError& e) {
    throw InvalidDataError("runtime manifest " + file.string() + ": " + e.what());
  }
  if (!manifest) throw InvalidDataError(std::string(kEmptyManifestMessage) + ": " + file.string());
  RuntimeLayout layout(root, std::move(*manifest));
  // Every path the manifest names is run, loaded or handed to the server: none may lead out of the runtime.
  const std::pair<const char*, const std::string*> paths[] = {
      {"runtimeDirectory", &layout.manifest_.runtimeDirectory},
      {"appFile", &layout.manifest_.appFile},
      {"extraPath", &layout.manifest_.extraPath},
      {"executable", layout.manifest_.executable ? &*layout.manifest_.executable : nullptr}};
  for (const auto& [name, value] : paths) {
    // An absent executable is a null pointer here and is skipped, as it is optional.
    if (value != nullptr && !layout.LiesInside(layout.Resolve(*value))) {
      throw InvalidDataError("runtime manifest " + file.string() + ": " + name + " '" + *value +
                             "' points outside the runtime");
    }
  }
  return layout;
}

bool RuntimeLayout::LiesInside(const std::filesystem::path& path) const {
  const std::string& root = root_.native();
  const std::string& text = path.native();
  return text == root ||
         (text.size() > root.size() && text.starts_with(root) && (root.ends_with('/') || text[root.size()] == '/'));
}

std::filesystem::path RuntimeLayout::Resolve(std::string_view relative) const {
  // An absolute argument replaces the root, and ".." parts are folded away, so the result can lie
  // outside the root. Load relies on this to detect such paths with LiesInside.
  auto path = (root_ / relative).lexically_normal();
  // "." or "dir/" would leave a trailing separator.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// An empty result makes LaunchSpecBuilder::Build fall back to the launcher.
std::optional<std::filesystem::path> RuntimeLayout::Executable() const {
  if (!manifest_.executable) return std::nullopt;
  return Resolve(*manifest_.executable);
}

// Replaces the placeholder for the bundle root in the manifest's variables, as often as it occurs
// in a value. The manifest itself stays unchanged, since the work is done on copies.
std::map<std::string, std::string> RuntimeLayout::BuildEnvironment() const {
  const std::string root = root_.string();
  std::map<std::string, std::string> environment;
  for (const auto& [name, value] : manifest_.environment) {
    std::string text = value;
    // Scanning goes on after the inserted root, so a root that itself holds the placeholder is left alone.
    for (auto at = text.find(contract::kBundleRootPlaceholder); at != std::string::npos;
         at = text.find(contract::kBundleRootPlaceholder, at + root.size())) {
      text.replace(at, contract::kBundleRootPlaceholder.size(), root);
    }
    environment.emplace(name, std::move(text));
  }
  return environment;
}

}  // namespace quorvel::core
