#pragma once
// One JSON document in one file, loaded with defaults and saved atomically (see durable_file.h).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/core/errors.h"
#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/json_format.h"

namespace quorvel::core {

// The most a document (the settings, the identity, a profile) may hold. A larger file is junk in a document's
// place: it is refused unread, so that it costs neither time nor memory. Data files are the server's, not
// documents, and have no such limit.
inline constexpr std::uintmax_t kMaxDocumentSize = 1024 * 1024;

// The text of the document at `path`; nothing when there is none. Larger than kMaxDocumentSize raises
// FileTooLargeError; other read errors raise filesystem_error.
inline std::optional<std::string> ReadDocument(const std::filesystem::path& path) {
  return ReadWholeFile(path, kMaxDocumentSize);
}

// Why a document is too large, in words for the user.
std::string DescribeTooLarge(const FileTooLargeError& error);

// A document that could not be read and was moved aside, so that nothing replaces the user's file unseen.
struct SetAsideDocument {
  std::filesystem::path original;
  std::filesystem::path movedTo;  // empty when the move itself failed
  std::string reason;
  friend bool operator==(const SetAsideDocument&, const SetAsideDocument&) = default;
};

// Where a broken document goes: its name with ".broken-" and the time, in the same directory.
std::filesystem::path SetAsidePathFor(const std::filesystem::path& path);
// Moves the broken document `path` aside and writes the fact to the log.
SetAsideDocument SetAside(const std::filesystem::path& path, const std::string& reason);
// Why a document is not readable, in words that never quote the document: a parser's message can hold the text
// it read last, and a document may hold a secret.
std::string DescribeJsonError(const json::JsonError& error);

template <json::JsonRecord T>
class JsonFileStore {
 public:
  explicit JsonFileStore(std::filesystem::path path, FileAccess access = FileAccess::kShared)
      : path_(std::move(path)), access_(access) {}

  // The stored record; the record's defaults for a missing file, the JSON null, text that is not valid JSON for
  // T, or a file larger than a document may be. Such a file is first moved aside (LastSetAside tells where), so
  // that the next Save does not replace it. Read errors raise filesystem_error.
  T Load() {
    std::lock_guard lock(gate_);
    std::optional<std::string> text;
    try {
      text = ReadDocument(path_);
    } catch (const FileTooLargeError& e) {
      lastSetAside_ = SetAside(path_, DescribeTooLarge(e));
      return T{};
    }
    if (!text) return T{};
    try {
      return json::Deserialize<json::JsonFileOptions, T>(*text).value_or(T{});
    } catch (const json::JsonError& e) {
      lastSetAside_ = SetAside(path_, DescribeJsonError(e));
      return T{};
    }
  }

  // The stored record; nothing for a missing file. A file that is there but is not a T (broken JSON, a wrong
  // shape, the JSON null, too large a file) raises FormatError naming the file, and stays as it is.
  std::optional<T> Read() const {
    std::lock_guard lock(gate_);
    std::optional<std::string> text;
    try {
      text = ReadDocument(path_);
    } catch (const FileTooLargeError& e) {
      throw FormatError(path_.string() + ": " + DescribeTooLarge(e));
    }
    if (!text) return std::nullopt;
    try {
      if (auto value = json::Deserialize<json::JsonFileOptions, T>(*text)) return value;
      throw FormatError(path_.string() + ": holds null, not a document");
    } catch (const json::JsonError& e) {
      throw FormatError(path_.string() + ": " + DescribeJsonError(e));
    }
  }

  void Save(const T& value) {
    const std::string text = json::Serialize<json::JsonFileOptions>(value) + '\n';
    std::lock_guard lock(gate_);
    WriteFileAtomically(path_, text, access_);
  }

  const std::filesystem::path& Path() const { return path_; }
  // The last broken file that Load moved aside.
  std::optional<SetAsideDocument> LastSetAside() const {
    std::lock_guard lock(gate_);
    return lastSetAside_;
  }

 private:
  std::filesystem::path path_;
  FileAccess access_;
  mutable std::mutex gate_;
  std::optional<SetAsideDocument> lastSetAside_;
};

}  // namespace quorvel::core
