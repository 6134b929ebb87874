/*
 * Turns the in-memory history and counters into a JSON file and back. LoadOrCreate has three
 * normal outcomes: a good file is parsed, a corrupt one is renamed out of the way and replaced by
 * an empty store, and a missing one is created. CorruptData is the internal signal for the second
 * case, while I/O errors go on to the caller. Append marks the store dirty and a completed Save
 * clears the mark, so a caller can skip a save that has nothing new to write.
 */
#include "chat_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "quorvel/protocol/utc_time.h"

namespace quorvel::demo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kFormatName = "quorvel-demo-chat";
constexpr int kFormatVersion = 1;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kCorruptSuffix = ".corrupt-";

// A data file whose content is not what this server writes.
class CorruptData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result refers into `object`, so the parsed document must outlive it. The type must match
// exactly, with no conversion between JSON types.
const Json& Member(const Json& object, const char* name, Json::value_t type) {
  const auto it = object.find(name);
  if (it == object.end() || it->type() != type) {
    throw CorruptData(fmt::format("member '{}' is missing or of the wrong type", name));
  }
  return *it;
}

// Not done through Member, because the JSON library gives non-negative and negative whole numbers
// different value types; is_number_integer accepts both.
std::int64_t Counter(const Json& counters, const char* name) {
  const auto it = counters.find(name);
  if (it == counters.end() || !it->is_number_integer()) {
    throw CorruptData(fmt::format("counter '{}' is missing or not a whole number", name));
  }
  return it->get<std::int64_t>();
}

void WriteAll(int fd, const std::string& text, const fs::path& path) {
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from the first unwritten byte; a
  // call interrupted by a signal is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
    done += static_cast<std::size_t>(n);
  }
}

// Flushes the directory entry of a rename to disk; failure here loses nothing that the rename did not.
void SyncDirectory(const fs::path& directory) {
  // A bare file name has an empty parent path, which means the current directory.
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string UtcTimestamp() {
  return protocol::FormatUtcTime(std::chrono::system_clock::now(), protocol::UtcTimeForm::kIsoMicroseconds);
}

void ChatStore::LoadOrCreate(const ProgressHandler& progress, const ReportHandler& report) {
  progress(0.0);
  history_.clear();
  counters_ = {};
  std::error_code error;
  // The server reads and writes its data file where it is: a link in its place could point anywhere, and the
  // next save would replace the link rather than what it points to.
  if (fs::is_symlink(fs::symlink_status(path_, error))) {
    throw DataFileError(
        fmt::format("data file {} is a symbolic link (to {}); the server does not follow links to "
                    "its files",
                    path_.string(), fs::read_symlink(path_, error).string()));
  }
  // A missing file is not an error here: exists returns false and clears `error`. What remains is
  // a real failure, such as a directory that may not be searched, and must not be taken for a
  // first start.
  const bool exists = fs::exists(path_, error);
  if (error) throw fs::filesystem_error("cannot look at the data file", path_, error);
  if (exists) {
    // Only CorruptData is caught below. A file that cannot be opened may hold good data, so that
    // error leaves the function and the file stays in place.
    try {
      // Checked before reading, so an oversized file is never pulled into memory.
      const auto size = fs::file_size(path_);
      if (size > kMaxDataFileBytes) throw CorruptData(fmt::format("it is larger than {} bytes", kMaxDataFileBytes));
      std::ifstream in(path_, std::ios::binary);
      if (!in)
        throw fs::filesystem_error("cannot open the data file", path_, std::error_code(errno, std::generic_category()));
      std::stringstream text;
      text << in.rdbuf();
      progress(0.2);
      Parse(text.str(), progress);
      report(fmt::format("loaded {} messages from {}", history_.size(), path_.string()));
      progress(1.0);
      return;
    } catch (const CorruptData& corrupt) {
      // Parse fills the members as it goes and may have thrown halfway, so whatever it had already
      // stored is dropped before the new file is written.
      history_.clear();
      counters_ = {};
      const auto aside = MoveAside(corrupt.what());
      report(fmt::format("data file {} is corrupt ({}); moved it aside to {} and started a new one", path_.string(),
                         corrupt.what(), aside.string()));
    }
  }
  if (!path_.parent_path().empty()) fs::create_directories(path_.parent_path());
  dirty_ = true;
  Save();
  report(fmt::format("created data file {}", path_.string()));
  progress(1.0);
}

void ChatStore::Parse(const std::string& text, const ProgressHandler& progress) {
  // With exceptions off, a syntax error yields a discarded value, which becomes CorruptData like
  // the other format problems.
  const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw CorruptData("it is not valid JSON");
  if (!root.is_object()) throw CorruptData("it is not a JSON object");
  if (Member(root, "format", Json::value_t::string) != kFormatName) throw CorruptData("it is not a chat data file");
  const auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() || version->get<std::int64_t>() != kFormatVersion) {
    throw CorruptData("its version is not one this server reads");
  }
  const Json& counters = Member(root, "counters", Json::value_t::object);
  counters_ = {Counter(counters, "starts"), Counter(counters, "joins"), Counter(counters, "messages")};
  const Json& history = Member(root, "history", Json::value_t::array);
  progress(0.4);
  double reported = 0.4;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Json& entry = history[i];
    if (!entry.is_object()) throw CorruptData("a history entry is not an object");
    // Going through Append applies the history limit on loading too: of 600 entries in a file, the
    // last 500 remain.
    Append({Member(entry, "time", Json::value_t::string).get<std::string>(),
            Member(entry, "name", Json::value_t::string).get<std::string>(),
            Member(entry, "text", Json::value_t::string).get<std::string>()});
    // Parsing the entries covers the range from 0.4 to 1.0, reported in steps of at least 0.1.
    // With two entries the first gives 0.4 + 0.6 * 1 / 2 = 0.7 and is reported; the second gives
    // 1.0, which is left to LoadOrCreate to report once loading is complete.
    const double fraction = 0.4 + 0.6 * static_cast<double>(i + 1) / static_cast<double>(history.size());
    if (fraction - reported >= 0.1 && fraction < 1.0) progress(reported = fraction);
  }
  // Append has set the flag for each loaded entry, though memory was only filled from the file.
  dirty_ = false;
}

fs::path ChatStore::MoveAside(const std::string& reason) {
  const std::string base = path_.string() + std::string(kCorruptSuffix) +
                           protocol::FormatUtcTime(std::chrono::system_clock::now(), protocol::UtcTimeForm::kFileName);
  fs::path aside = base;
  // rename would silently replace an existing file, so a free name is sought first: the plain
  // base, then base-2, base-3 and so on. Earlier corrupt files are thus kept.
  for (int n = 2; fs::exists(aside); ++n) aside = fmt::format("{}-{}", base, n);
  std::error_code error;
  fs::rename(path_, aside, error);
  if (error) {
    throw DataFileError(fmt::format("data file {} is corrupt ({}) and cannot be moved aside: {}; it is left as it is",
                                    path_.string(), reason, error.message()));
  }
  return aside;
}

void ChatStore::Append(ChatEntry entry) {
  history_.push_back(std::move(entry));
  while (history_.size() > kMaxHistoryEntries) history_.pop_front();
  dirty_ = true;
}

void ChatStore::Save() {
  Json history = Json::array();
  for (const auto& entry : history_)
    history.push_back({{"time", entry.time}, {"name", entry.name}, {"text", entry.text}});
  const Json root = {
      {"format", kFormatName},
      {"version", kFormatVersion},
      {"counters", {{"starts", counters_.starts}, {"joins", counters_.joins}, {"messages", counters_.messages}}},
      {"history", std::move(history)},
  };
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters. The
  // default handler would throw, and one bad chat line would then block every save while it stayed
  // in the history.
  const std::string text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  const fs::path temporary = path_.string() + std::string(kTemporarySuffix);
  // Made anew: whatever stands at that name (a leftover, a link to somewhere else) goes, and is never written to.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("cannot replace", temporary, std::error_code(errno, std::generic_category()));
  }
  // O_EXCL makes the open fail if something has appeared at that name since the unlink.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("cannot create", temporary, std::error_code(errno, std::generic_category()));
  try {
    WriteAll(fd, text, temporary);
    // The content must reach the disk before the rename; otherwise a power loss could leave the
    // data file's name on an incomplete file.
    if (::fsync(fd) != 0)
      throw fs::filesystem_error("cannot flush", temporary, std::error_code(errno, std::generic_category()));
  } catch (...) {
    ::close(fd);
    fs::remove(temporary);
    throw;
  }
  ::close(fd);
  // The temporary file lies in the same directory, so this is a rename within one file system and
  // replaces the old file in one step. Until then the old data file is untouched.
  fs::rename(temporary, path_);
  SyncDirectory(path_.parent_path());
  // Reached only on success: after a throw the store keeps its dirty mark, and a later autosave
  // tries again.
  dirty_ = false;
}

}  // namespace quorvel::demo
