#pragma once
// Reads console commands from standard input on a thread of its own (a blocking read has no place on the
// io_context) and hands each line to the io_context. Lines are capped; the thread ends at end of input or
// when the object is destroyed.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::demo {

inline constexpr std::size_t kMaxCommandBytes = 4096;

class ConsoleInput {
 public:
  using LineHandler = std::function<void(std::string line)>;
  using TooLongHandler = std::function<void()>;

  // Both handlers run on `executor`.
  ConsoleInput(asio::any_io_executor executor, LineHandler onLine, TooLongHandler onTooLong);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

 private:
  void Run();
  void Deliver(std::string line);

  asio::any_io_executor executor_;
  LineHandler onLine_;
  TooLongHandler onTooLong_;
  int wake_[2] = {-1, -1};  // written to by the destructor to end the reading thread
  std::thread thread_;
};

}  // namespace quorvel::demo
