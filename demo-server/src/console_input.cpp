/*
 * Splits standard input into lines on a separate thread and posts them to an executor. Run waits
 * on both standard input and a pipe; the destructor writes to that pipe to end the wait. Deliver
 * passes on complete lines, while overlong ones produce a single notice.
 */
#include "console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

namespace quorvel::demo {

ConsoleInput::ConsoleInput(asio::any_io_executor executor, LineHandler onLine, TooLongHandler onTooLong)
    : executor_(std::move(executor)), onLine_(std::move(onLine)), onTooLong_(std::move(onTooLong)) {
  // The pipe must exist before the thread starts, since Run polls it at once.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  thread_ = std::thread([this] { Run(); });
}

ConsoleInput::~ConsoleInput() {
  const char stop = 0;
  [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
  // Joined before the pipe is closed, so Run does not poll a closed descriptor.
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ConsoleInput::Deliver(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The handler is copied into the task, which may run after this object is gone.
  asio::post(executor_, [handler = onLine_, line = std::move(line)] { handler(line); });
}

void ConsoleInput::Run() {
  std::string pending;
  bool discarding = false;  // inside a line that was already too long
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of input: the server keeps running without a console
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buffer[i];
      if (ch == '\n') {
        if (!discarding) Deliver(std::move(pending));
        pending.clear();
        discarding = false;
      } else if (!discarding) {
        pending += ch;
        // Byte 4097 triggers the notice; the rest is skipped up to the next '\n'.
        if (pending.size() > kMaxCommandBytes) {
          pending.clear();
          discarding = true;
          asio::post(executor_, onTooLong_);
        }
      }
    }
  }
  // Input may end without a line break; that last command still counts.
  if (!pending.empty() && !discarding) Deliver(std::move(pending));
}

}  // namespace quorvel::demo
