#include "line_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvel::cli {

// What the writer's thread shares with its owner. The thread holds it too, so that a thread still held up by its
// reader when the owner goes touches nothing that has gone.
struct LineOutput::Queue {
  Queue(int descriptor, NoteLine noteLine, Limits limits)
      : descriptor(descriptor), noteLine(std::move(noteLine)), limits(limits) {}

  // The next bytes to write: the note for lines dropped since the last take, then waiting lines (about a pipe's
  // worth at a time). Empty once the owner has gone.
  std::string Take() {
    std::unique_lock lock(gate);
    changed.wait(lock, [this] { return ending || !lines.empty() || dropped > 0; });
    if (ending) return {};
    std::string chunk;
    if (dropped > 0) {
      chunk = noteLine(NotShownNote(dropped)) + '\n';
      dropped = 0;
    }
    while (!lines.empty() && chunk.size() < kChunkBytes) {
      chunk += lines.front();
      chunk += '\n';
      bytes -= lines.front().size();
      lines.pop_front();
    }
    writing = true;
    return chunk;
  }

  void Written(bool ok) {
    std::lock_guard lock(gate);
    writing = false;
    if (!ok) {
      closed = true;
      lines.clear();
      bytes = 0;
      dropped = 0;
    }
    changed.notify_all();
  }

  bool Idle() const { return closed || (lines.empty() && dropped == 0 && !writing); }

  static constexpr std::size_t kChunkBytes = 64 * 1024;

  const int descriptor;
  const NoteLine noteLine;
  const Limits limits;
  mutable std::mutex gate;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t bytes = 0;    // in `lines`
  std::size_t dropped = 0;  // since the last take
  bool writing = false;     // the writer is in a write
  bool closed = false;      // a write failed
  bool impatient = false;   // Flush waits no more
  bool ending = false;      // the owner has gone
};

namespace {

// All of `bytes`, waiting as long as the reader takes; false when the descriptor fails (nobody reads any more).
bool WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (errno == EAGAIN) {
      // Someone else sharing the stream made it non-blocking: wait for room as a blocking write would.
      pollfd room{descriptor, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

LineOutput::LineOutput(int descriptor, NoteLine noteLine, Limits limits)
    : queue_(std::make_shared<Queue>(descriptor, std::move(noteLine), limits)) {
  // A thread of its own: a write to a stream that is shared with the user cannot be made to give up, so only this
  // thread ever waits for the reader.
  writer_ = std::thread([queue = queue_] { RunWriter(queue); });
}

LineOutput::~LineOutput() {
  bool held = false;
  {
    std::lock_guard lock(queue_->gate);
    queue_->ending = true;
    held = queue_->writing;
    queue_->changed.notify_all();
  }
  // A writer inside a write waits for a reader that may never come back: it keeps the queue alive itself and ends
  // with its write or with the process, whichever comes first. One that is not writing sees `ending` and ends now.
  if (held) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

void LineOutput::Write(std::string line) {
  Queue& q = *queue_;
  {
    std::lock_guard lock(q.gate);
    if (q.closed || q.ending) return;
    q.bytes += line.size();
    q.lines.push_back(std::move(line));
    // The newest lines stay: they say what is the case now.
    while (q.lines.size() > q.limits.lines || (q.bytes > q.limits.bytes && q.lines.size() > 1)) {
      q.bytes -= q.lines.front().size();
      q.lines.pop_front();
      ++q.dropped;
    }
  }
  q.changed.notify_all();
}

bool LineOutput::Closed() const {
  std::lock_guard lock(queue_->gate);
  return queue_->closed;
}

bool LineOutput::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->gate);
  queue_->changed.wait_for(lock, timeout, [this] { return queue_->Idle() || queue_->impatient; });
  return !queue_->closed && queue_->Idle();
}

void LineOutput::StopWaiting() {
  {
    std::lock_guard lock(queue_->gate);
    queue_->impatient = true;
  }
  queue_->changed.notify_all();
}

void LineOutput::RunWriter(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    const std::string chunk = queue->Take();
    if (chunk.empty()) return;
    const bool ok = WriteAll(queue->descriptor, chunk);
    queue->Written(ok);
    if (!ok) return;
  }
}

std::string NotShownNote(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " line not shown" : " lines not shown");
}

}  // namespace quorvel::cli
