#include "state_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvel::relay {

StateDirectoryLock::StateDirectoryLock(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw std::runtime_error("cannot use the state directory " + dir.string() + ": " + error.message());
  const auto path = dir / "relay.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw std::runtime_error("cannot use the state directory " + dir.string() + ": cannot open " + path.string() +
                             ": " + std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    char holder[32] = {};
    ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
    ::close(fd_);
    std::string pid = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string("another process");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    throw std::runtime_error("the state directory " + dir.string() + " is in use by process " + pid);
  }
  const std::string self = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, self.data(), self.size(), 0) < 0) {
    // the lock holds all the same; the process number is only a courtesy
  }
}

StateDirectoryLock::~StateDirectoryLock() { ::close(fd_); }

}  // namespace quorvel::relay
