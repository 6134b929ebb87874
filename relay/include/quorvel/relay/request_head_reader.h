#pragma once
// The head of one HTTP/1.x request (its request line and header lines), read as its bytes arrive and refused as
// soon as it goes past a bound, so that a client can make its reader hold no more than a line of the bounds.
// Nothing of a header is kept: the metrics server needs only the method and the path.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::relay {

inline constexpr std::size_t kMaxRequestLine = 8 * 1024;  // bytes, without its line end
inline constexpr std::size_t kMaxHeaderBlock = 8 * 1024;  // bytes of the header lines, their line ends included
inline constexpr int kMaxHeaderLines = 100;

class RequestHeadReader {
 public:
  enum class Outcome { kNeedMore, kComplete, kRefused };

  // Takes the next bytes of the connection, up to the end of the head; what follows it (a body) is left alone.
  // Lines end in CRLF or in a bare LF.
  Outcome Take(std::string_view bytes);
  Outcome Current() const { return outcome_; }

  // Once complete: the method, and the path of the target without its query ("/metrics" also for
  // "http://host/metrics?x").
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }
  // Once refused, the status that says why: 400 malformed, 414 request line too long, 431 too many or too long
  // header lines, 505 not HTTP/1.
  int RefusalStatus() const { return refusalStatus_; }

 private:
  // `line` without its line end; `length` with it.
  Outcome TakeLine(std::string_view line, std::size_t length);
  Outcome TakeRequestLine(std::string_view line);
  Outcome TakeHeaderLine(std::string_view line);
  Outcome Refuse(int status);
  // How long the line being read may grow (its CR included) before it is refused.
  std::size_t LineRoom() const;

  Outcome outcome_ = Outcome::kNeedMore;
  std::string line_;  // the line being read, without its LF
  bool requestLineRead_ = false;
  std::size_t headerBytes_ = 0;
  int headerLines_ = 0;
  std::string method_;
  std::string path_;
  int refusalStatus_ = 0;
};

}  // namespace quorvel::relay
