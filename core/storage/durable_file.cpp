#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kOwnerOnlyFileMode = 0600;
constexpr mode_t kPrivateDirectoryMode = 0700;

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Makes the rename itself durable. Some file systems cannot sync a directory; that is not an error of the save.
void SyncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

constexpr char kWriterSeparator = '-';

// A name no other writer uses: this process's id and a number it has not used before.
fs::path TemporaryPathFor(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temporary = path;
  temporary += std::string(kTemporaryFileSuffix) + kWriterSeparator + std::to_string(::getpid()) + kWriterSeparator +
               std::to_string(++counter);
  return temporary;
}

// Removes a leading run of decimal digits from `text`; false when there is none.
bool SkipDigits(std::string_view& text) {
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  text.remove_prefix(digits);
  return digits > 0;
}

// Removes `prefix` from the front of `text`; false when `text` does not start with it.
bool SkipPrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

void WriteAndSync(const fs::path& temporary, std::string_view text, FileAccess access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? kOwnerOnlyFileMode : kSharedFileMode;
  // Exclusive: a file of that name can only be a leftover of a crashed writer with the same process id.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  FileDescriptor file(fd);
  if (file.Get() < 0) FailWith("cannot create file", temporary, errno);
  // The mode asked for is reduced by the umask; a secret's file is 0600 whatever the umask.
  if (access == FileAccess::kOwnerOnly && ::fchmod(file.Get(), kOwnerOnlyFileMode) != 0) {
    FailWith("cannot restrict file", temporary, errno);
  }
  if (int error = WriteAll(file.Get(), text)) FailWith("cannot write file", temporary, error);
  if (::fsync(file.Get()) != 0) FailWith("cannot flush file", temporary, errno);
  if (int error = file.Close()) FailWith("cannot write file", temporary, error);
}

}  // namespace

bool IsTemporaryFileOf(std::string_view name, std::string_view target) {
  if (!SkipPrefix(name, target) || !SkipPrefix(name, kTemporaryFileSuffix)) return false;
  if (name.empty()) return true;
  const std::string_view separator(&kWriterSeparator, 1);
  return SkipPrefix(name, separator) && SkipDigits(name) && SkipPrefix(name, separator) && SkipDigits(name) &&
         name.empty();
}

FileTooLargeError::FileTooLargeError(const fs::path& path, std::uintmax_t size, std::uintmax_t limit)
    : fs::filesystem_error("larger than " + std::to_string(limit) + " bytes", path,
                           std::error_code(EFBIG, std::generic_category())),
      size_(size),
      limit_(limit) {}

std::optional<std::string> ReadWholeFile(const fs::path& path, std::uintmax_t maxSize) {
  // Non-blocking, so that opening a FIFO put in a document's place returns at once and is refused below.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    FailWith("cannot open file", path, errno);
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) FailWith("cannot read file", path, errno);
  if (!S_ISREG(info.st_mode)) FailWith("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > maxSize) throw FileTooLargeError(path, size, maxSize);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      FailWith("cannot read file", path, errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // A file that grows while it is read is cut off here as well.
    if (text.size() > maxSize) throw FileTooLargeError(path, text.size(), maxSize);
  }
  return text;
}

void WriteFileAtomically(const fs::path& path, std::string_view text, FileAccess access) {
  const fs::path directory = path.parent_path();
  if (!directory.empty()) CreatePrivateDirectories(directory);
  const fs::path temporary = TemporaryPathFor(path);
  try {
    WriteAndSync(temporary, text, access);
    if (::rename(temporary.c_str(), path.c_str()) != 0) FailWith("cannot replace file", path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  SyncDirectory(directory);
}

void CreatePrivateDirectories(const fs::path& directory) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return;
  const fs::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory) CreatePrivateDirectories(parent);
  if (::mkdir(directory.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
    FailWith("cannot create directory", directory, errno);
  }
  // mkdir on an existing non-directory also says EEXIST.
  if (!fs::is_directory(directory, error)) FailWith("cannot create directory", directory, ENOTDIR);
}

}  // namespace quorvel::core
