/*
 * Takes log text from a stream and writes it to a descriptor on a separate thread, so that a slow
 * reader does not hold up the threads that log. A flush hands the gathered text to a bounded
 * queue, from which the writer takes it; text that finds no room is counted, and the count is
 * reported once there is room. mutex_ guards the queue and its counts. After a failed write, later
 * lines are discarded.
 */
#include "quorvel/relay/background_log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <utility>

namespace quorvel::relay {
namespace {

constexpr auto kLastLinesTime = std::chrono::seconds(1);
constexpr int kPollStepMs = 100;

}  // namespace

BackgroundLog::BackgroundLog(int fd, std::size_t maxQueuedBytes, LogFormat format)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), format_(format), buffer_(*this), stream_(&buffer_) {
  writer_ = std::thread([this] { WriteLoop(); });
}

BackgroundLog::~BackgroundLog() {
  // Text not yet flushed joins the queue before stopping_ is set; the writer then has until
  // stopDeadline_, so a stuck reader delays the exit by little more than a second.
  stream_.flush();
  {
    std::lock_guard lock(mutex_);
    stopDeadline_ = std::chrono::steady_clock::now() + kLastLinesTime;
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

std::uint64_t BackgroundLog::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

BackgroundLog::LineBuffer::int_type BackgroundLog::LineBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) line_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize BackgroundLog::LineBuffer::xsputn(const char* s, std::streamsize n) {
  line_.append(s, static_cast<std::size_t>(n));
  return n;
}

int BackgroundLog::LineBuffer::sync() {
  if (!line_.empty()) owner_.Enqueue(std::exchange(line_, {}));
  return 0;
}

void BackgroundLog::Enqueue(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (readerGone_) return;
    std::string note;
    if (droppedUnreported_ > 0) {
      const std::string text = std::to_string(droppedUnreported_) + " log lines dropped: the log's reader fell behind";
      if (format_ == LogFormat::Json) {
        std::ostringstream line;
        // Enqueue is normally reached from WriteLogLine with LogLineLock already held by this
        // thread; that lock is recursive, so taking it again here does not deadlock.
        WriteLogLine(line, format_, "log-dropped", {}, text, {{"count", std::to_string(droppedUnreported_), true}});
        note = line.str();
      } else {
        note = text + "\n";  // short, so that it finds room in a nearly full queue
      }
    }
    // Note and line go in together or not at all. With a limit of 1000, 900 bytes queued and a
    // 50-byte note, a 40-byte line fits at 990; a 60-byte line would make 1010, so it is dropped
    // and the note waits for a later line.
    if (queuedBytes_ + note.size() + line.size() > maxQueuedBytes_) {
      ++dropped_;
      ++droppedUnreported_;
      return;
    }
    if (!note.empty()) {
      queuedBytes_ += note.size();
      queue_.push_back(std::move(note));
      droppedUnreported_ = 0;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void BackgroundLog::WriteLoop() {
  // A write to a pipe whose reader has gone raises SIGPIPE at the writing thread; blocked here, it stays pending
  // on this thread and write reports EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ is set, so lines queued before the stop are still tried
    // first.
    if (queue_.empty()) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= line.size();
    lock.unlock();
    const bool written = WriteAll(line);
    lock.lock();
    if (!written) {
      if (stopping_) return;
      readerGone_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
  }
}

bool BackgroundLog::WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (stopping_ && std::chrono::steady_clock::now() >= stopDeadline_) return false;
    pollfd ready{fd_, POLLOUT, 0};
    int polled = ::poll(&ready, 1, kPollStepMs);
    if (polled < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll goes round again, so the stop deadline is looked at about
    // every 100 ms.
    if (polled <= 0) continue;
    if ((ready.revents & POLLOUT) == 0) return false;  // an error or a hang-up, with no room to write
    // At most PIPE_BUF bytes after POLLOUT never block on a pipe.
    const std::size_t chunk = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    ssize_t n = ::write(fd_, text.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvel::relay
