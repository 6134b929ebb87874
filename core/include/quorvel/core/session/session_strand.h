#pragma once
// The strand a hosting session lives on (its supervisor, its processes, its tunnel and its snapshots), and how a
// caller on another thread has a piece of work done there.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

namespace quorvel::core {

using SessionStrand = asio::strand<asio::io_context::executor_type>;

// `work()` run on `strand`, its result or its error handed back: at once when called on the strand, else posted
// there and waited for (so never from a handler that holds the strand up for it).
template <typename Work>
auto RunOnStrand(const SessionStrand& strand, Work work) -> std::invoke_result_t<Work&> {
  if (strand.running_in_this_thread()) return work();
  using Result = std::invoke_result_t<Work&>;
  // Shared with the posted handler, which may still be on its way out when the result is taken.
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> result = task->get_future();
  asio::post(strand, [task] { (*task)(); });
  return result.get();
}

}  // namespace quorvel::core
