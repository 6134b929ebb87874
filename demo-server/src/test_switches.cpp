/*
 * Produces bulk output and a lingering child process on request.
 */
#include "test_switches.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace quorvel::demo {

void FloodLines(long count) {
  fmt::memory_buffer chunk;
  for (long i = 1; i <= count; ++i) {
    fmt::format_to(std::back_inserter(chunk), "flood line {}\n", i);
    if (chunk.size() >= 64 * 1024) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      chunk.clear();
    }
  }
  // Writes the rest, which for a short flood is everything.
  std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  std::fflush(stdout);
}

int SpawnPipeHolder(int seconds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(STDIN_FILENO);
  timespec remaining{seconds, 0};
  // A signal ends nanosleep early with the unslept time in `remaining`, so the loop sleeps only
  // that.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace quorvel::demo
