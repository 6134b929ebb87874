#pragma once
// An advisory lock (flock) on a file: the way two programs that share one data directory (the window and
// quorvel-host) take turns. The lock belongs to the open file and is released when it closes, also when the
// holder is killed.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorvel::core {

class FileLock {
 public:
  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock on `path` (created when missing, in a private directory) is ours.
  static FileLock Acquire(const std::filesystem::path& path);
  // The lock when nobody else holds it; this process's id is then written into the file for whoever finds it
  // taken. Nothing when another holds it.
  static std::optional<FileLock> TryAcquire(const std::filesystem::path& path);
  // The process id written by the holder of `path`, if it wrote one.
  static std::optional<pid_t> HolderOf(const std::filesystem::path& path);

  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::core
