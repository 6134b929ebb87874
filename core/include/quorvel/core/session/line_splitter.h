#pragma once
// Cuts a byte stream into text lines: carriage return and line feed both end a line, empty lines are never
// reported (so CR LF gives one line), and the text after the last break is reported at end of stream. Each
// line is handed over as valid UTF-8: a malformed sequence becomes U+FFFD.
//
// Memory stays bounded whatever the child prints: a line that grows past kMaxLineBytes without a break is
// handed over in pieces of at most that many bytes of input (cut between characters), so a megabyte line or
// output with no line break at all costs at most kMaxLineBytes and one read block here.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::core {

class LineSplitter {
 public:
  static constexpr std::size_t kReadBlockSize = 4096;
  static constexpr std::size_t kMaxLineBytes = 16 * 1024;

  // The handler may take the text (swap or move it out); the splitter starts the next line afresh either way.
  using LineHandler = std::function<void(std::string& line)>;
  // Fills the buffer with up to its size in bytes and returns how many; 0 at end of stream.
  using Reader = std::function<std::size_t(std::span<char>)>;

  // Reads blocks of kReadBlockSize until the end of the stream, handing every line to `handler`. Errors of
  // `read` propagate (the text collected so far is dropped).
  static void Run(const Reader& read, const LineHandler& handler);

  explicit LineSplitter(LineHandler handler);
  // Takes the next bytes of the stream.
  void Feed(std::string_view bytes);
  // The end of the stream: hands over the unfinished line, if any.
  void Finish();

 private:
  void Emit();
  void EmitPiecesOfLongLine();

  LineHandler handler_;
  std::string line_;
  bool lineIsAscii_ = true;  // every byte of line_ is below 0x80, so it needs no UTF-8 check
  std::string repaired_;
};

}  // namespace quorvel::core
