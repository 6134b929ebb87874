#pragma once
// A chat client for the tests: a plain TCP connection to 127.0.0.1 that sends and reads text lines.
#include <chrono>
#include <optional>
#include <string>

namespace quorvel::demo::testing {

using namespace std::chrono_literals;

class LineClient {
 public:
  explicit LineClient(int port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void Send(const std::string& line);
  // The next line containing `text`, skipping others; nothing on time-out or when the server closes.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s);
  // True when the server closes the connection within the time.
  bool WaitForClose(std::chrono::milliseconds timeout = 5s);
  void Close();

 private:
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closedByServer_ = false;
  std::string pending_;
};

}  // namespace quorvel::demo::testing
