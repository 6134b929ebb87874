#pragma once
// Lines for a standard stream whose reader may stall: a terminal paused with Ctrl-S, a pager that is not paged
// on, a log shipper that is stuck. Write never waits for the reader: lines wait in a bounded queue, and a thread
// of their own writes them. The stream is shared with the user's terminal or pipe, so it stays as it is
// (blocking); that thread is the only one that ever waits on it. When more lines wait than the queue holds, the
// oldest go, and once the reader takes lines again a note in their place says how many ("12 lines not shown").
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::cli {

class LineOutput {
 public:
  static constexpr std::size_t kMaxWaitingLines = 1000;
  static constexpr std::size_t kMaxWaitingBytes = 1024 * 1024;
  // The line that stands for dropped lines, from the note's text ("12 lines not shown"); it runs on the writer's
  // thread.
  using NoteLine = std::function<std::string(const std::string& note)>;

  struct Limits {
    std::size_t lines = kMaxWaitingLines;
    std::size_t bytes = kMaxWaitingBytes;
  };

  // Writes to `descriptor`, which stays open and as it is.
  LineOutput(int descriptor, NoteLine noteLine, Limits limits);
  LineOutput(int descriptor, NoteLine noteLine) : LineOutput(descriptor, std::move(noteLine), Limits{}) {}
  // Lines still waiting are not written (Flush first to give them time); a writer that is held up by its reader
  // is left to end with the process (see line_output.cpp).
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // `line` without its line end. Once the output is closed, lines go nowhere.
  void Write(std::string line);
  // True once a write failed: nobody reads any more (a closed pipe).
  bool Closed() const;
  // Waits until no line waits any more, the output is closed, `timeout` has passed or StopWaiting is called; true
  // when every line was written.
  bool Flush(std::chrono::milliseconds timeout);
  // Ends a Flush under way, and every later one at once.
  void StopWaiting();

 private:
  struct Queue;
  static void RunWriter(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  std::thread writer_;
};

// "1 line not shown", "12 lines not shown".
std::string NotShownNote(std::size_t count);

}  // namespace quorvel::cli
