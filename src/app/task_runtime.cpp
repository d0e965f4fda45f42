// The command runtime; see task_runtime.h.
#include "app/task_runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <system_error>
#include <thread>

namespace qv::app {

TaskRuntime::TaskRuntime(unsigned threads) : threads_(threads) {}

TaskRuntime::~TaskRuntime() {
  {
    std::unique_lock lock(own_threads_->mutex);
    own_threads_->ended.wait(lock, [this] { return own_threads_->running == 0; });
  }
  if (pool_) pool_->join();
}

boost::asio::thread_pool& TaskRuntime::pool() {
  std::call_once(created_, [this] {
    const unsigned cores = std::thread::hardware_concurrency();
    unsigned count = threads_ != 0 ? threads_ : std::clamp(cores, 4u, 16u);
    pool_ = std::make_unique<boost::asio::thread_pool>(count);
  });
  return *pool_;
}

void TaskRuntime::post(std::function<void()> task) { boost::asio::post(pool(), std::move(task)); }

void TaskRuntime::run_on_own_thread(std::function<void()> task) {
  std::shared_ptr<OwnThreads> shared = own_threads_;
  {
    std::lock_guard lock(shared->mutex);
    ++shared->running;
  }
  // The task is handed over through a shared holder so that it is still ours if the thread
  // cannot be made.
  auto holder = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([shared, holder]() mutable {
      (*holder)();
      // The task and what it captured go before the runtime may learn that it ended.
      holder.reset();
      std::lock_guard lock(shared->mutex);
      --shared->running;
      shared->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared->mutex);
      --shared->running;
    }
    post([holder] { (*holder)(); });
  }
}

boost::asio::thread_pool::executor_type TaskRuntime::executor() { return pool().get_executor(); }

}  // namespace qv::app
