#pragma once
// One TCP client of the lobby: its socket, its name once it has one, and a bounded queue of lines waiting
// to be written. Everything runs on the io_context's single thread.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>

namespace quorvel::demo {

inline constexpr std::size_t kMaxLineBytes = 4096;   // longest line a client may send
inline constexpr std::size_t kMaxQueuedLines = 256;  // a client that falls further behind is dropped

enum class ReadStatus { Line, TooLong, Closed };

struct ReadResult {
  ReadStatus status = ReadStatus::Closed;
  std::string line;  // without the line break; only for ReadStatus::Line
};

class ChatClient {
 public:
  explicit ChatClient(asio::ip::tcp::socket socket);

  // Queues one line (the line break is added). Ignored once the client is closing.
  void Send(std::string line);
  // Queues a last line; the connection closes once everything queued is written.
  void SendThenClose(std::string line);
  void Close();
  bool Closing() const { return closing_; }

  // Writes queued lines until the client closes. Run once per client.
  asio::awaitable<void> WriteLoop();
  // Reads the next line, at most kMaxLineBytes long.
  asio::awaitable<ReadResult> ReadLine();

  std::string name;  // empty until the client has joined

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer wake_;
  std::deque<std::string> outbox_;
  std::string input_;
  bool closing_ = false;  // no more lines are queued
};

}  // namespace quorvel::demo
