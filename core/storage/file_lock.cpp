/*
 * Advisory whole-file locks on flock: a FileLock owns an open descriptor, and closing it is what
 * lets go. Acquire waits for its turn, while TryAcquire gives up at once and, when it wins, writes
 * its pid and a note into the file. IsHeld asks the lock itself, whereas HolderOf only reads that
 * text, which stays behind after a release and so proves nothing about who holds the lock now.
 */
#include "quorvel/core/storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "quorvel/core/storage/durable_file.h"
#include "quorvel/core/storage/file_descriptor.h"

namespace quorvel::core {
namespace {

int OpenLockFile(const std::filesystem::path& path) {
  if (path.has_parent_path()) CreatePrivateDirectories(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) FailWith("cannot open lock file", path, errno);
  return fd;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // A lock held here before passes to `other` and lasts until that object is destroyed.
  std::swap(fd_, other.fd_);
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock FileLock::Acquire(const std::filesystem::path& path) {
  FileLock lock(OpenLockFile(path));
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) FailWith("cannot lock file", path, errno);
  }
  return lock;
}

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& path, std::string_view note) {
  FileLock lock(OpenLockFile(path));
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    // Held elsewhere: `lock` closes its own descriptor, and the holder's text stays untouched.
    if (errno == EWOULDBLOCK) return std::nullopt;
    FailWith("cannot lock file", path, errno);
  }
  std::string holder = std::to_string(::getpid()) + "\n";
  if (!note.empty()) holder += std::string(note) + "\n";
  // Emptied first, so that a shorter text leaves no tail of the last holder's. A failed write is
  // ignored, since the lock is already won.
  if (::ftruncate(lock.fd_, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(lock.fd_, holder.data(), holder.size(), 0);
  }
  return lock;
}

bool FileLock::IsHeld(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ENOENT) return false;
    FailWith("cannot open lock file", path, errno);
  }
  // Shared, so that two who look at once do not see each other as the holder.
  while (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return true;
    if (errno != EINTR) FailWith("cannot lock file", path, errno);
  }
  return false;  // closing the file lets go again
}

std::optional<LockHolder> FileLock::HolderOf(const std::filesystem::path& path) {
  try {
    const auto text = ReadWholeFile(path);
    if (!text || text->empty()) return std::nullopt;
    std::size_t used = 0;
    const long pid = std::stol(*text, &used);
    if (pid <= 0) return std::nullopt;
    LockHolder holder{static_cast<pid_t>(pid), {}};
    if (used < text->size() && (*text)[used] == '\n') {
      const std::size_t end = text->find('\n', used + 1);
      // For "412\nabc\n", `used` is 3 and `end` is 7, so the note is the 3 characters "abc".
      holder.note = text->substr(used + 1, end == std::string::npos ? std::string::npos : end - used - 1);
    }
    return holder;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::core
