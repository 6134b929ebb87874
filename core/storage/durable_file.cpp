#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void WriteAndSync(const fs::path& temporary, std::string_view text, FileAccess access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? kOwnerOnlyFileMode : kSharedFileMode;
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.Get() < 0) FailWith("cannot create file", temporary, errno);
  // A temporary file left over from an earlier crash keeps its old mode through O_TRUNC.
  if (access == FileAccess::kOwnerOnly && ::fchmod(file.Get(), kOwnerOnlyFileMode) != 0) {
    FailWith("cannot restrict file", temporary, errno);
  }
  if (int error = WriteAll(file.Get(), text)) FailWith("cannot write file", temporary, error);
  if (::fsync(file.Get()) != 0) FailWith("cannot flush file", temporary, errno);
  if (int error = file.Close()) FailWith("cannot write file", temporary, error);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    FailWith("cannot open file", path, errno);
  }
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
  }
  return text;
}

void WriteFileAtomically(const fs::path& path, std::string_view text, FileAccess access) {
  const fs::path directory = path.parent_path();
  if (!directory.empty()) CreatePrivateDirectories(directory);
  fs::path temporary = path;
  temporary += kTemporaryFileSuffix;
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
