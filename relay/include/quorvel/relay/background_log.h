#pragma once
// An ostream whose lines reach a descriptor (standard error) from a thread of its own, so the relay never waits on
// its log. While the reader falls behind, lines wait in a bounded queue; when that is full, new lines are dropped
// and counted, and a line saying how many follows once there is room; once the reader has gone (a closed pipe),
// lines are discarded. SIGPIPE is blocked on the writing thread, so a closed pipe is an error, not a signal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "quorvel/relay/log_line.h"

namespace quorvel::relay {

class BackgroundLog {
 public:
  static constexpr std::size_t kDefaultQueueBytes = 1 << 20;

  // `format` is that of the line saying how many lines were dropped.
  explicit BackgroundLog(int fd, std::size_t maxQueuedBytes = kDefaultQueueBytes, LogFormat format = LogFormat::Text);
  // Writes what is still queued, waiting at most a second for a slow reader.
  ~BackgroundLog();
  BackgroundLog(const BackgroundLog&) = delete;
  BackgroundLog& operator=(const BackgroundLog&) = delete;

  // Lines end at std::endl (or a flush); one thread writes to the stream at a time.
  std::ostream& Stream() { return stream_; }
  std::uint64_t Dropped() const;

 private:
  class LineBuffer : public std::streambuf {
   public:
    explicit LineBuffer(BackgroundLog& owner) : owner_(owner) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    BackgroundLog& owner_;
    std::string line_;
  };

  void Enqueue(std::string line);
  void WriteLoop();
  // Writes all of `text`, waiting for the descriptor in short steps; false once the reader has gone or, while
  // stopping, the time for the last lines is up.
  bool WriteAll(const std::string& text);

  int fd_;
  std::size_t maxQueuedBytes_;
  LogFormat format_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedUnreported_ = 0;
  bool readerGone_ = false;
  std::atomic<bool> stopping_ = false;
  std::chrono::steady_clock::time_point stopDeadline_;  // set before stopping_
  LineBuffer buffer_;
  std::ostream stream_;
  std::thread writer_;
};

}  // namespace quorvel::relay
