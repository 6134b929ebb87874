// console_bench_printer: a hosted server for console_bench that does nothing but talk. It announces itself ready
// at once, then prints lines at a steady pace (50,000 a second for 10 seconds unless its profile's extra
// argument says "RATE SECONDS"), gives the count on a closing line, and ends with exit code 0 on `shutdown`.
//
// The pace is kept per millisecond against an absolute schedule: each millisecond the lines due by then are
// written in one write(), so the reader sees a steady stream rather than one burst. A reader that falls behind
// blocks the writes, and the schedule is caught up in the next ones.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> shutdownAsked{false};

bool WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  return WriteAll(line.data(), line.size());
}

timespec At(long long nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}

long long NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A line as a busy server might print it: a clock, a subsystem and a running number.
void AppendLine(std::string& out, long number, long long sinceStartMs) {
  char text[160];
  const int length = std::snprintf(text, sizeof text,
                                   "[%02lld:%02lld.%03lld] world: chunk %ld saved at %ld,%ld (%ld entities, %ld ms)\n",
                                   sinceStartMs / 60'000 % 60, sinceStartMs / 1000 % 60, sinceStartMs % 1000, number,
                                   number % 4096, number / 4096 % 4096, number % 97, number % 13);
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 50'000;
  long seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--extra") std::sscanf(argv[i + 1], "%ld %ld", &rate, &seconds);
  }
  if (rate <= 0 || seconds <= 0) return 2;

  std::thread input([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "shutdown") {
        shutdownAsked = true;
        return;
      }
    }
  });
  input.detach();

  if (!WriteLine(R"(@@quorvel:{"kind":"ready","text":"console bench","numberB":8})")) return 1;

  const long long start = NowNs();
  const long long totalMs = seconds * 1000;
  long printed = 0;
  std::string chunk;
  for (long long ms = 1; ms <= totalMs && !shutdownAsked; ++ms) {
    const long due = static_cast<long>(rate * ms / 1000);
    chunk.clear();
    for (; printed < due; ++printed) AppendLine(chunk, printed + 1, ms);
    if (!WriteAll(chunk.data(), chunk.size())) return 1;
    const timespec next = At(start + ms * 1'000'000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  const double took = static_cast<double>(NowNs() - start) / 1e9;
  char closing[120];
  std::snprintf(closing, sizeof closing, "printer done: %ld lines in %.2f s", printed, took);
  if (!WriteLine(closing)) return 1;

  // Waits for the shutdown command, but not for ever.
  for (int i = 0; i < 60'000 && !shutdownAsked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
