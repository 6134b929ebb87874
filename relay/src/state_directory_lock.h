#pragma once
// Holds a relay's state directory for this process: two relays on one registry and one key would hand out the
// same ports and overwrite each other's files. The lock is a file in the directory that names the process holding
// it; it goes with the process, however that ends.
#include <filesystem>

namespace quorvel::relay {

class StateDirectoryLock {
 public:
  // Creates the directory when it is missing; std::runtime_error naming the holder when another process has it.
  explicit StateDirectoryLock(const std::filesystem::path& dir);
  ~StateDirectoryLock();
  StateDirectoryLock(const StateDirectoryLock&) = delete;
  StateDirectoryLock& operator=(const StateDirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quorvel::relay
