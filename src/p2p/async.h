// Small coroutine tools shared by the stack: spawning a detached task that can never end the
// process, a wake-up signal for tasks on one strand, and a time limit around a task.
//
// Signal is not thread-safe: its waiters and notifiers all run on the same strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <variant>

#include "p2p/stream.h"

namespace qv::p2p {

// Runs `task` on `executor` on its own. An exception escaping it (a bug, or an out-of-memory)
// ends only that task; the process and the other tasks go on.
template <typename Executor>
void spawn_detached(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

  // Waits for the next notify(); false when the waiting task was cancelled instead.
  Task<bool> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }
  // Wakes every task waiting now; they check their condition again.
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Runs `task` with a time limit: its result, or `timeout_text` as the error when the limit
// passes first (the task is then cancelled).
template <typename T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration limit,
                             std::string timeout_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return Error{std::move(timeout_text)};
}

}  // namespace qv::p2p
