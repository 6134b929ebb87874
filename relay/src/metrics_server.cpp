#include "quorvel/relay/metrics_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvel::relay {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4";
constexpr const char* kPath = "/metrics";

// cpp-httplib's own pool queues every accepted connection without bound. This one serves at most `limit` at once
// and holds the accepting thread while all are taken, so further connections wait in the listen backlog instead
// of holding a descriptor each.
class BoundedWorkers final : public httplib::TaskQueue {
 public:
  explicit BoundedWorkers(unsigned limit) : limit_(limit) {
    for (unsigned i = 0; i < limit; ++i) threads_.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> job) override {
    std::unique_lock lock(mutex_);
    roomOrStop_.wait(lock, [&] { return taken_ < limit_ || stopping_; });
    ++taken_;
    jobs_.push_back(std::move(job));
    jobOrStop_.notify_one();
  }

  // Runs what was handed over, then ends the threads.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    jobOrStop_.notify_all();
    roomOrStop_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        jobOrStop_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      {
        std::lock_guard lock(mutex_);
        --taken_;
      }
      roomOrStop_.notify_one();
    }
  }

  const unsigned limit_;
  std::mutex mutex_;
  std::condition_variable jobOrStop_, roomOrStop_;
  std::deque<std::function<void()>> jobs_;
  unsigned taken_ = 0;  // queued or being served
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Every request is answered here, before cpp-httplib's routing and before any body is read: the one path, and GET
// (or HEAD) only.
httplib::Server::HandlerResponse Answer(const RelayMetrics& metrics, const httplib::Request& request,
                                        httplib::Response& response) {
  if (request.path != kPath) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
  } else if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.set_header("Allow", "GET");
    response.set_content("only GET\n", "text/plain");
  } else {
    response.status = 200;
    response.set_content(metrics.Render(), kContentType);
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

MetricsServer::MetricsServer(const RelayMetrics& metrics, const std::string& host, std::uint16_t port,
                             std::chrono::seconds connectionTimeout, unsigned connectionLimit)
    : metrics_(metrics), http_(std::make_unique<httplib::Server>()) {
  const unsigned limit = std::max(1u, connectionLimit);
  http_->new_task_queue = [limit] { return new BoundedWorkers(limit); };
  const auto seconds = static_cast<time_t>(connectionTimeout.count());
  // A connection that sends nothing waits out the keep-alive time before any read, so both carry the limit.
  http_->set_keep_alive_timeout(seconds);
  http_->set_read_timeout(seconds, 0);
  http_->set_write_timeout(seconds, 0);
  http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    return Answer(metrics_, request, response);
  });

  errno = 0;
  const int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    // cpp-httplib says only that it failed; the failed call's errno says why.
    const int error = errno;
    throw std::runtime_error("cannot serve metrics on " + host + ":" + std::to_string(port) + ": " +
                             (error != 0 ? std::strerror(error) : "no such address"));
  }
  port_ = static_cast<std::uint16_t>(bound);
  listener_ = std::thread([this] {
    http_->listen_after_bind();
    listenEnded_ = true;
  });
}

MetricsServer::~MetricsServer() {
  // stop() closes the listening socket only once listen_after_bind has begun to serve it.
  while (!http_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
  listener_.join();
}

}  // namespace quorvel::relay
