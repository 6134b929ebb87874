#pragma once
// The real demo server as a child process: arguments as a vector, standard input and output (with
// standard error merged) on pipes, lines read with a deadline.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::demo::testing {

using namespace std::chrono_literals;

class ChildServer {
 public:
  ChildServer(const std::vector<std::string>& arguments, const std::string& workingDirectory);
  ~ChildServer();  // kills the child's process group if it still runs
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // The next output line for which `match` holds; every line read on the way is kept in Lines(). Nothing
  // when the deadline passes or the output ends first.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout = 10s);
  std::optional<std::string> WaitForLineContaining(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Reads until the output ends; false on time-out.
  bool WaitForEndOfOutput(std::chrono::milliseconds timeout = 10s);

  void WriteLine(const std::string& line);
  // The exit status, or nothing when the child did not end in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s);

  const std::vector<std::string>& Lines() const { return lines_; }
  pid_t Pid() const { return pid_; }

 private:
  // One more line, or nothing at end of output or deadline.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::optional<int> exitStatus_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace quorvel::demo::testing
