#pragma once
// An advisory lock (flock) on a file: the way two programs that share one data directory (the window and
// quorvel-host) take turns. The lock belongs to the open file and is released when it closes, also when the
// holder is killed.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

// What the holder of a lock wrote into its file: its process id and, on the next line, a note of its own.
struct LockHolder {
  pid_t pid = 0;
  std::string note;
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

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
  // The lock when nobody else holds it; this process's id, and `note` when given, are then written into the file
  // for whoever finds it taken. Nothing when another holds it.
  static std::optional<FileLock> TryAcquire(const std::filesystem::path& path, std::string_view note = {});
  // Whether anybody holds the lock on `path` now, this process included; takes nothing and creates nothing.
  static bool IsHeld(const std::filesystem::path& path);
  // What the holder of `path` wrote, if it wrote its process id.
  static std::optional<LockHolder> HolderOf(const std::filesystem::path& path);

  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::core
