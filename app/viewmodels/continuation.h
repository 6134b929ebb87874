#pragma once
// What runs on an object's thread once a future has finished, for as long as that object lives.
//
// QFuture::then(context, ...) of Qt 6.4 checks the context from the finishing thread and leaves its own future
// pending for ever when the context has gone; here a watcher owned by the context delivers the result instead, so
// a view model that is dropped before the core answers is simply never called, and the returned future is
// cancelled.
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel::app {

// Calls `handler(future)` on `context`'s thread when `future` has finished (failed or not: the handler reads the
// outcome, and a failure rethrows from result()). The returned future carries the handler's result or exception.
template <typename T, typename Handler>
auto Then(QObject* context, QFuture<T> future, Handler handler) -> QFuture<std::invoke_result_t<Handler, QFuture<T>>> {
  using Result = std::invoke_result_t<Handler, QFuture<T>>;
  auto promise = std::make_shared<QPromise<Result>>();
  QFuture<Result> outcome = promise->future();
  promise->start();
  auto* watcher = new QFutureWatcher<T>(context);
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                   [watcher, promise, future, handler = std::move(handler)]() mutable {
                     try {
                       if constexpr (std::is_void_v<Result>) {
                         handler(future);
                       } else {
                         promise->addResult(handler(future));
                       }
                     } catch (...) {
                       promise->setException(std::current_exception());
                     }
                     promise->finish();
                     watcher->deleteLater();
                   });
  watcher->setFuture(future);
  return outcome;
}

}  // namespace quorvel::app
