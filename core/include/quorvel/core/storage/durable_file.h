#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

enum class FileAccess {
  kShared,     // created with the usual permissions (0666 less the umask)
  kOwnerOnly,  // mode 0600: the file holds a secret
};

// Appended to the target's name while it is being written, followed by the writer's process id and a number, so
// that two writers (two programs on one data directory) never share a temporary file.
inline constexpr std::string_view kTemporaryFileSuffix = ".tmp";

// Whether the file named `name` is a temporary file of the file named `target`: the target's name with
// kTemporaryFileSuffix, followed by a writer's process id and number (ours) or by nothing (the hosted server
// saves its data file that way).
bool IsTemporaryFileOf(std::string_view name, std::string_view target);

// A file larger than its reader takes: a filesystem_error (EFBIG) naming the file, with its size (at least the
// limit and one byte, when it grew while it was read).
class FileTooLargeError : public std::filesystem::filesystem_error {
 public:
  FileTooLargeError(const std::filesystem::path& path, std::uintmax_t size, std::uintmax_t limit);
  std::uintmax_t Size() const { return size_; }
  std::uintmax_t Limit() const { return limit_; }

 private:
  std::uintmax_t size_;
  std::uintmax_t limit_;
};

// The whole content of `path`; nothing when the file does not exist. Only a regular file is read: anything else
// (a directory, a FIFO that would block every reader) raises filesystem_error, as do other errors. A file of more
// than `maxSize` bytes raises FileTooLargeError before more than that is read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path,
                                         std::uintmax_t maxSize = std::numeric_limits<std::uintmax_t>::max());

// Writes `text` to a temporary file beside `path` (see kTemporaryFileSuffix), flushes it to disk, renames it over
// `path` and flushes the directory, so that after a crash or a power loss `path` holds either its old or its new
// content, never a part. Missing directories are created private to the user. Errors raise filesystem_error
// naming `path`; the temporary file is then removed.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view text,
                         FileAccess access = FileAccess::kShared);

// Creates `directory` and its missing parents with mode 0700; existing directories are left as they are.
void CreatePrivateDirectories(const std::filesystem::path& directory);

}  // namespace quorvel::core
