#pragma once
// The unpacked runtime bundle: its root directory and the manifest found there (runtime-manifest.json), with
// the paths and environment derived from them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

struct RuntimeManifest {
  std::string infoA;
  std::string infoB;
  std::string infoC;
  std::string infoD;
  std::string runtimeDirectory;  // relative to the bundle root, like every path here
  std::string appFile;
  std::optional<std::string> executable;  // absent: the server runs through the launcher
  std::string extraPath;
  std::map<std::string, std::string> environment;  // values may hold the bundle-root placeholder

  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

template <>
struct json::RecordFields<RuntimeManifest> {
  static constexpr std::tuple kFields{Field{"infoA", &RuntimeManifest::infoA},
                                      Field{"infoB", &RuntimeManifest::infoB},
                                      Field{"infoC", &RuntimeManifest::infoC},
                                      Field{"infoD", &RuntimeManifest::infoD},
                                      Field{"runtimeDirectory", &RuntimeManifest::runtimeDirectory},
                                      Field{"appFile", &RuntimeManifest::appFile},
                                      Field{"executable", &RuntimeManifest::executable},
                                      Field{"extraPath", &RuntimeManifest::extraPath},
                                      Field{"environment", &RuntimeManifest::environment}};
};

class RuntimeLayout {
 public:
  static constexpr std::string_view kEmptyManifestMessage = "The runtime manifest is empty";

  // `root` is made absolute, so every derived path is absolute too.
  RuntimeLayout(std::filesystem::path root, RuntimeManifest manifest);

  // Reads the manifest in `root`. A missing or unreadable file raises filesystem_error; malformed JSON, a wrong
  // shape, the JSON null or a path that leads out of the root (an absolute one, or one with "..") raise
  // InvalidDataError naming the file.
  static RuntimeLayout Load(const std::filesystem::path& root);

  const std::filesystem::path& Root() const { return root_; }
  const RuntimeManifest& Manifest() const { return manifest_; }

  // The root joined with `relative`, normalised (no "." or "..", no trailing separator).
  std::filesystem::path Resolve(std::string_view relative) const;
  std::filesystem::path RuntimeRoot() const { return Resolve(manifest_.runtimeDirectory); }
  std::filesystem::path AppFile() const { return Resolve(manifest_.appFile); }
  std::optional<std::filesystem::path> Executable() const;
  std::filesystem::path ExtraPath() const { return Resolve(manifest_.extraPath); }
  // The manifest's variables, every placeholder in a value replaced by the root.
  std::map<std::string, std::string> BuildEnvironment() const;

 private:
  bool LiesInside(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  RuntimeManifest manifest_;
};

}  // namespace quorvel::core
