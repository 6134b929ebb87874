#pragma once
// A pipe whose buffer is full, so that its writer waits: for logs whose reader falls behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace quorvel::relay::testing {

// Fills the pipe `fds` (from ::pipe) until a write would block; returns how many bytes are waiting in it. The
// write end is blocking again afterwards.
inline std::size_t FillPipe(const int fds[2]) {
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t filler = 0;
  char block[4096] = {};
  for (ssize_t n; (n = ::write(fds[1], block, sizeof block)) > 0;) filler += static_cast<std::size_t>(n);
  ::fcntl(fds[1], F_SETFL, 0);
  if (filler == 0) throw std::runtime_error("the pipe took nothing");
  return filler;
}

}  // namespace quorvel::relay::testing
