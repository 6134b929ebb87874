#include "quorvel/relay/request_head_reader.h"

#include <algorithm>

namespace quorvel::relay {
namespace {

// A token of the request line and of header names: letters, digits and a few marks.
bool IsToken(std::string_view text) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// Printable ASCII without spaces, as a request target must be.
bool IsVisible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// A header value: anything but control characters other than a tab.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == '\x7f'; });
}

bool IsHttpVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' && digit(text[7]);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// The path of a request target in origin form ("/metrics?x") or absolute form ("http://host/metrics"); "*"
// stays itself; empty when the target is neither.
std::string PathOf(std::string_view target) {
  if (target == "*") return "*";
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
    const auto authority = target.find("//") + 2;
    const auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return {};
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

RequestHeadReader::Outcome RequestHeadReader::Take(std::string_view bytes) {
  while (outcome_ == Outcome::kNeedMore && !bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (line_.size() + part.size() > LineRoom()) return Refuse(requestLineRead_ ? 431 : 414);
    line_.append(part);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    std::string line = std::move(line_);
    line_.clear();
    const std::size_t length = line.size() + 1;
    if (line.ends_with('\r')) line.pop_back();
    TakeLine(line, length);
  }
  return outcome_;
}

std::size_t RequestHeadReader::LineRoom() const {
  // One more for the CR before the LF: the last line of the head ("\r") fits even when the header lines have
  // taken all of theirs.
  return (requestLineRead_ ? kMaxHeaderBlock - std::min(headerBytes_, kMaxHeaderBlock) : kMaxRequestLine) + 1;
}

RequestHeadReader::Outcome RequestHeadReader::TakeLine(std::string_view line, std::size_t length) {
  if (!requestLineRead_) {
    requestLineRead_ = true;
    return TakeRequestLine(line);
  }
  if (line.empty()) return outcome_ = Outcome::kComplete;
  headerBytes_ += length;
  return TakeHeaderLine(line);
}

RequestHeadReader::Outcome RequestHeadReader::TakeRequestLine(std::string_view line) {
  if (line.size() > kMaxRequestLine) return Refuse(414);
  const auto methodEnd = line.find(' ');
  const auto targetEnd = line.rfind(' ');
  if (methodEnd == std::string_view::npos || methodEnd == targetEnd) return Refuse(400);
  const std::string_view method = line.substr(0, methodEnd);
  const std::string_view target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  const std::string_view version = line.substr(targetEnd + 1);
  if (!IsToken(method) || target.empty() || !IsVisible(target) || !IsHttpVersion(version)) return Refuse(400);
  if (version[5] != '1') return Refuse(505);
  path_ = PathOf(target);
  if (path_.empty()) return Refuse(400);
  method_ = std::string(method);
  return outcome_;
}

RequestHeadReader::Outcome RequestHeadReader::TakeHeaderLine(std::string_view line) {
  if (headerBytes_ > kMaxHeaderBlock || ++headerLines_ > kMaxHeaderLines) return Refuse(431);
  // A line that starts with white space would continue the one before (obsolete folding), which is refused.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) || !IsFieldValue(line.substr(colon + 1))) {
    return Refuse(400);
  }
  return outcome_;
}

RequestHeadReader::Outcome RequestHeadReader::Refuse(int status) {
  refusalStatus_ = status;
  line_.clear();
  line_.shrink_to_fit();
  return outcome_ = Outcome::kRefused;
}

}  // namespace quorvel::relay
