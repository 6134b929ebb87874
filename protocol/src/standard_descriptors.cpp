#include "quorvel/protocol/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel::protocol {
namespace {

constexpr const char* kNullDevice = "/dev/null";

bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Opens /dev/null as descriptor `fd`, which is closed while every lower one is open; 0, or the error number.
int OpenNullDeviceAs(int fd) {
  const int opened = ::open(kNullDevice, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (opened < 0) return errno;
  if (opened == fd) return 0;
  // Not the lowest free number after all (a library opened something first): moved into place.
  const int error = ::dup2(opened, fd) == fd ? 0 : errno;
  ::close(opened);
  return error;
}

}  // namespace

bool OpenClosedStandardDescriptors(std::string_view program) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!IsClosed(fd)) continue;
    const int error = OpenNullDeviceAs(fd);
    if (error == 0) continue;
    const std::string line = std::string(program) + ": cannot open " + kNullDevice + " for closed descriptor " +
                             std::to_string(fd) + ": " + std::strerror(error) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    return false;
  }
  return true;
}

}  // namespace quorvel::protocol
