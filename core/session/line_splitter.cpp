#include "quorvel/core/session/line_splitter.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvel::core {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The UTF-8 sequence at the start of `text`: its length and whether it is well-formed. A malformed one has the
// length of its longest prefix that could still have begun a character (at least 1), which becomes one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence Examine(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {i, false};
    const unsigned char b = byte(i);
    const bool fits = i == 1 ? (b >= low && b <= high) : IsContinuation(b);
    if (!fits) return {i, false};
  }
  return {length, true};
}

}  // namespace

// The length of the leading run of ASCII bytes, looked at eight at a time.
std::size_t AsciiPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool IsAscii(std::string_view text) { return AsciiPrefix(text) == text.size(); }

bool IsValidUtf8(std::string_view text) {
  std::size_t i = AsciiPrefix(text);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto sequence = Examine(text.substr(i));
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sequence = Examine(text.substr(i));
    if (sequence.valid) repaired.append(text.substr(i, sequence.length));
    else repaired += kReplacementCharacter;
    i += sequence.length;
  }
  return repaired;
}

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
  const bool blockIsAscii = IsAscii(bytes);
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
  if (lineIsAscii_ || IsValidUtf8(line_)) {
    handler_(line_);
  } else {
    repaired_ = RepairUtf8(line_);
    handler_(repaired_);
  }
  line_.clear();  // keeps its capacity for the next line
}

// Hands over full pieces of a line that has no break yet, each cut between two characters, and keeps the rest.
void LineSplitter::EmitPiecesOfLongLine() {
  while (line_.size() > kMaxLineBytes) {
    std::size_t cut = kMaxLineBytes;
    // Step back over at most three continuation bytes so that a character is not split between two pieces.
    for (int back = 0; back < 3 && IsContinuation(static_cast<unsigned char>(line_[cut])); ++back) --cut;
    if (IsContinuation(static_cast<unsigned char>(line_[cut]))) cut = kMaxLineBytes;  // malformed anyway
    std::string rest = line_.substr(cut);
    line_.resize(cut);
    Emit();
    line_ = std::move(rest);
  }
}

}  // namespace quorvel::core
