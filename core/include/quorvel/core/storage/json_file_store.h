#pragma once
// One JSON document in one file, loaded with defaults and saved atomically (see durable_file.h).
#include <filesystem>
#include <mutex>
#include <utility>

#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

template <json::JsonRecord T>
class JsonFileStore {
 public:
  explicit JsonFileStore(std::filesystem::path path, FileAccess access = FileAccess::kShared)
      : path_(std::move(path)), access_(access) {}

  // The stored record; the record's defaults for a missing file, the JSON null, or text that is not valid JSON
  // for T (a broken file stays on disk until the next Save replaces it). Read errors raise filesystem_error.
  T Load() const {
    std::lock_guard lock(gate_);
    const auto text = ReadWholeFile(path_);
    if (!text) return T{};
    try {
      return json::Deserialize<json::JsonFileOptions, T>(*text).value_or(T{});
    } catch (const json::JsonError&) {
      return T{};
    }
  }

  void Save(const T& value) {
    const std::string text = json::Serialize<json::JsonFileOptions>(value) + '\n';
    std::lock_guard lock(gate_);
    WriteFileAtomically(path_, text, access_);
  }

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  FileAccess access_;
  mutable std::mutex gate_;
};

}  // namespace quorvel::core
