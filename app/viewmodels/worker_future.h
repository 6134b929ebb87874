#pragma once
// Blocking core work handed to a worker thread, completed as a QFuture. The future carries the work's own
// exception (not a wrapper), so a continuation that takes the future can catch what the core raised.
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel::app {

template <typename Work>
auto RunOnWorker(Work work) -> QFuture<std::invoke_result_t<Work>> {
  using Result = std::invoke_result_t<Work>;
  auto promise = std::make_shared<QPromise<Result>>();
  QFuture<Result> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        promise->addResult(work());
      }
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  return future;
}

}  // namespace quorvel::app
