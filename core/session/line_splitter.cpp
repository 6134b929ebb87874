#include "quorvel/core/session/line_splitter.h"

#include <array>
#include <cstring>

#include "quorvel/protocol/utf8_text.h"

namespace quorvel::core {

LineSplitter::LineSplitter(LineHandler handler) : handler_(std::move(handler)) {}

void LineSplitter::Run(const Reader& read, const LineHandler& handler) {
  LineSplitter splitter(handler);
  std::array<char, kReadBlockSize> block;
  for (;;) {
    const std::size_t count = read(block);
    if (count == 0) break;
    splitter.Feed(std::string_view(block.data(), count));
  }
  splitter.Finish();
}

void LineSplitter::Feed(std::string_view bytes) {
  // Looked at once per block: most output has no carriage return, and most is plain ASCII, which needs no
  // UTF-8 check per line.
  const bool hasCarriageReturn = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
  const bool blockIsAscii = protocol::IsAscii(bytes);
  lineIsAscii_ = lineIsAscii_ && blockIsAscii;
  while (!bytes.empty()) {
    std::size_t end = bytes.size();
    if (!hasCarriageReturn) {
      if (const void* found = std::memchr(bytes.data(), '\n', bytes.size())) {
        end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      }
    } else {
      end = 0;
      while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    }
    line_.append(bytes.substr(0, end));
    if (line_.size() > kMaxLineBytes) EmitPiecesOfLongLine();
    if (end == bytes.size()) return;
    if (!line_.empty()) Emit();
    bytes.remove_prefix(end + 1);
    lineIsAscii_ = blockIsAscii;  // the next line starts within this block
  }
}

void LineSplitter::Finish() {
  if (!line_.empty()) Emit();
  lineIsAscii_ = true;
}

void LineSplitter::Emit() {
  if (lineIsAscii_ || protocol::IsValidUtf8(line_)) {
    handler_(line_);
  } else {
    repaired_ = protocol::SanitizeUtf8(line_);
    handler_(repaired_);
  }
  line_.clear();  // keeps its capacity for the next line
}

// Hands over full pieces of a line that has no break yet, each cut between two characters, and keeps the rest.
void LineSplitter::EmitPiecesOfLongLine() {
  while (line_.size() > kMaxLineBytes) {
    std::size_t cut = kMaxLineBytes;
    // Step back over at most three continuation bytes so that a character is not split between two pieces.
    for (int back = 0; back < 3 && protocol::IsUtf8Continuation(static_cast<unsigned char>(line_[cut])); ++back) --cut;
    if (protocol::IsUtf8Continuation(static_cast<unsigned char>(line_[cut]))) cut = kMaxLineBytes;  // malformed anyway
    std::string rest = line_.substr(cut);
    line_.resize(cut);
    Emit();
    line_ = std::move(rest);
  }
}

}  // namespace quorvel::core
