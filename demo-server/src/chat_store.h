#pragma once
// The profile's data file: the lobby's recent chat history and a few counters. The server owns the file;
// it is created on first start, loaded on later ones and replaced atomically on every save.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorvel::demo {

inline constexpr std::size_t kMaxHistoryEntries = 500;
inline constexpr std::uintmax_t kMaxDataFileBytes = 8 << 20;  // far above 500 capped lines

struct ChatEntry {
  std::string time;  // ISO 8601, UTC with offset
  std::string name;
  std::string text;
};

struct ChatCounters {
  std::int64_t starts = 0;
  std::int64_t joins = 0;
  std::int64_t messages = 0;
};

// The data file could not be handled safely (for example a corrupt file that cannot be moved aside).
class DataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChatStore {
 public:
  using ProgressHandler = std::function<void(double fraction)>;
  using ReportHandler = std::function<void(const std::string& line)>;

  explicit ChatStore(std::filesystem::path path) : path_(std::move(path)) {}

  // Loads the file, or creates it when missing. A corrupt file is renamed to a fresh name beside it and an
  // empty store is created in its place. Progress goes from 0 to 1; console-worthy notes go to `report`.
  // Throws DataFileError or std::filesystem::filesystem_error when the file cannot be handled, DataFileError
  // also when a symbolic link stands in the file's place (links are not followed).
  void LoadOrCreate(const ProgressHandler& progress, const ReportHandler& report);

  // Writes a new temporary file (never through a link of that name), flushes it to disk, renames it over the
  // data file. Throws on failure.
  void Save();

  void Append(ChatEntry entry);
  const std::deque<ChatEntry>& History() const { return history_; }
  ChatCounters& Counters() { return counters_; }
  bool Dirty() const { return dirty_; }
  void MarkDirty() { dirty_ = true; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  void Parse(const std::string& text, const ProgressHandler& progress);
  std::filesystem::path MoveAside(const std::string& reason);

  std::filesystem::path path_;
  std::deque<ChatEntry> history_;
  ChatCounters counters_;
  bool dirty_ = false;
};

// The current time as ISO 8601 in UTC with an explicit offset, to the microsecond.
std::string UtcTimestamp();

}  // namespace quorvel::demo
