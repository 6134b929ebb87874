/*
 * Moves newline-terminated text between memory and one TCP socket. Send only appends to a queue
 * and cancels a timer; the WriteLoop coroutine wakes from that cancellation and writes the queue
 * out in order. Closing works the same way, as a flag plus a wake-up, so the loop can finish what
 * is queued before it shuts the socket.
 */
#include "chat_client.h"

#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorvel::demo {

ChatClient::ChatClient(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

void ChatClient::Send(std::string line) {
  if (closing_) return;
  if (outbox_.size() >= kMaxQueuedLines) {  // not reading: drop it rather than grow without bound
    Close();
    return;
  }
  line += '\n';
  outbox_.push_back(std::move(line));
  wake_.cancel();
}

void ChatClient::SendThenClose(std::string line) {
  Send(std::move(line));
  closing_ = true;
  wake_.cancel();
}

void ChatClient::Close() {
  closing_ = true;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_.cancel();
}

asio::awaitable<void> ChatClient::WriteLoop() {
  std::error_code error;
  while (socket_.is_open()) {
    if (outbox_.empty()) {
      if (closing_) break;
      // The timer serves as a condition variable: it never expires by itself, and a cancel ends
      // the wait with an error that is ignored, since the loop rechecks its state anyway.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    co_await asio::async_write(socket_, asio::buffer(outbox_.front()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // Popped only after the write, because the buffer points into the front string; push_back on a
    // deque leaves that reference valid meanwhile.
    outbox_.pop_front();
  }
  Close();
  outbox_.clear();
}

asio::awaitable<ReadResult> ChatClient::ReadLine() {
  std::error_code error;
  // The extra byte is for the '\n', so 4096 bytes plus the break still fit.
  const std::size_t length = co_await asio::async_read_until(socket_, asio::dynamic_buffer(input_, kMaxLineBytes + 1),
                                                             '\n', asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::not_found) co_return ReadResult{ReadStatus::TooLong, {}};
  if (error) co_return ReadResult{ReadStatus::Closed, {}};
  std::string line = input_.substr(0, length - 1);
  // The read may have taken in bytes past the break; they stay in input_ for the next call.
  input_.erase(0, length);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return ReadResult{ReadStatus::Line, std::move(line)};
}

}  // namespace quorvel::demo
