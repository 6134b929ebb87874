/*
 * Connects a TCP socket to a port on the loopback address and exchanges newline-terminated text
 * with it. Received bytes collect in one buffer, from which ReadLine cuts a line at a time. Both
 * waiting methods turn their timeout into a single deadline and call ReadLine until it passes, so
 * the lines they skip are consumed and a later wait does not see them.
 */
#include "line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel::demo::testing {

LineClient::LineClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to the lobby");
  }
}

LineClient::~LineClient() { Close(); }

void LineClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void LineClient::Send(const std::string& line) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE; a
  // partial send counts as a failure too.
  if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot send to the lobby");
  }
}

std::optional<std::string> LineClient::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines come before the closed flag and the deadline, so what arrived ahead of the
    // close is still delivered.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (closedByServer_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closedByServer_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineClient::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = ReadLine(deadline)) {
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

bool LineClient::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadLine(deadline)) {
  }
  return closedByServer_;
}

}  // namespace quorvel::demo::testing
