#include "console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::cli {
namespace {

// How often the console reader looks up from waiting, so that it can be joined.
constexpr int kInputPollMs = 200;

}  // namespace

bool ConsoleLines::Take(std::string_view bytes) {
  for (char byte : bytes) {
    if (!Take(byte)) return false;
  }
  return true;
}

bool ConsoleLines::Take(char byte) {
  if (byte == '\0') {
    NotText("a NUL byte");
    return false;
  }
  if (byte == '\n') {
    if (sinceLineEnd_ <= kMaxLine) onLine_(line_);
    line_.clear();
    sinceLineEnd_ = 0;
    return true;
  }
  if (++sinceLineEnd_ > kMaxWithoutLineEnd) {
    NotText(std::to_string(kMaxWithoutLineEnd) + " bytes without a line end");
    return false;
  }
  if (sinceLineEnd_ <= kMaxLine) {
    line_.push_back(byte);
  } else if (sinceLineEnd_ == kMaxLine + 1) {
    line_.clear();
    onNote_("a line longer than " + std::to_string(kMaxLine) + " bytes was not sent to the server");
  }
  return true;
}

void ConsoleLines::NotText(const std::string& why) {
  onNote_("standard input is not text (" + why + "); it is not read any more, and the server goes on");
}

ConsoleInput::ConsoleInput(ConsoleLines::Handler onLine, ConsoleLines::Handler onNote)
    : thread_([lines = ConsoleLines(std::move(onLine), std::move(onNote))](std::stop_token stop) mutable {
        Read(std::move(lines), stop);
      }) {}

void ConsoleInput::Read(ConsoleLines lines, std::stop_token stop) {
  char buffer[4096];
  while (!stop.stop_requested()) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, kInputPollMs) <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input: the session goes on until a signal
    if (!lines.Take(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace quorvel::cli
