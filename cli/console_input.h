#pragma once
// Lines typed on standard input, for the server's console. A line longer than kMaxLine bytes is dropped with one
// note. Input that is plainly not text (a NUL byte, or kMaxWithoutLineEnd bytes without a line end: /dev/zero, a
// binary file) ends console input with a note, instead of being read for as long as the host runs; the server
// goes on, and the signals still stop it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::cli {

// Splits input into lines and judges it; memory stays bounded whatever arrives.
class ConsoleLines {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxWithoutLineEnd = 1024 * 1024;
  using Handler = std::function<void(const std::string&)>;

  ConsoleLines(Handler onLine, Handler onNote) : onLine_(std::move(onLine)), onNote_(std::move(onNote)) {}

  // Takes the next bytes; false once the input has shown that it is not text (it is to be read no further).
  bool Take(std::string_view bytes);

 private:
  bool Take(char byte);
  void NotText(const std::string& why);

  Handler onLine_;
  Handler onNote_;
  std::string line_;
  std::size_t sinceLineEnd_ = 0;  // bytes of the current line, kept or not
};

// Reads standard input on a thread of its own (a blocking read of a terminal has no place on the host's other
// threads) until it ends or is not text. It looks up every poll interval so that it can be joined before the
// session it feeds goes away.
class ConsoleInput {
 public:
  ConsoleInput(ConsoleLines::Handler onLine, ConsoleLines::Handler onNote);

 private:
  static void Read(ConsoleLines lines, std::stop_token stop);

  std::jthread thread_;
};

}  // namespace quorvel::cli
