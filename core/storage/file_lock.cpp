/*
 * Holds an exclusive flock on a file for the lifetime of an object. Both ways of taking the lock
 * put the opened descriptor into the object first, so a throw or early return closes it, and that
 * close also releases a held lock. The non-blocking way records the holder's process id in the
 * file, which the lookup reads without locking.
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
  // Opened without O_TRUNC, because another process may hold the lock and have its pid in here.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) FailWith("cannot open lock file", path, errno);
  return fd;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // After the swap a lock held here before belongs to `other` and lasts until that object is
  // destroyed.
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

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
  FileLock lock(OpenLockFile(path));
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    FailWith("cannot lock file", path, errno);
  }
  const std::string self = std::to_string(::getpid()) + "\n";
  // Done only once the lock is won, so a losing process cannot overwrite the holder's pid. A
  // failure here is ignored, as the lock holds without the text.
  if (::ftruncate(lock.fd_, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(lock.fd_, self.data(), self.size(), 0);
  }
  return lock;
}

// The text outlives the lock, so the result is the last pid written, not proof that the lock is
// held now. A missing, unreadable or non-numeric file gives nothing.
std::optional<pid_t> FileLock::HolderOf(const std::filesystem::path& path) {
  try {
    const auto text = ReadWholeFile(path);
    if (!text || text->empty()) return std::nullopt;
    std::size_t used = 0;
    const long pid = std::stol(*text, &used);
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::core
