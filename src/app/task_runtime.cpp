// The command runtime; see task_runtime.h.
#include "app/task_runtime.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <thread>

namespace qv::app {

TaskRuntime::TaskRuntime(unsigned threads) : threads_(threads) {}

TaskRuntime::~TaskRuntime() {
  if (pool_) pool_->join();
}

boost::asio::thread_pool& TaskRuntime::pool() {
  std::call_once(created_, [this] {
    // Enough workers that a long-running node task or download never starves the other commands.
    const unsigned cores = std::thread::hardware_concurrency();
    unsigned count = threads_ != 0 ? threads_ : std::clamp(cores, 4u, 16u);
    pool_ = std::make_unique<boost::asio::thread_pool>(count);
  });
  return *pool_;
}

void TaskRuntime::post(std::function<void()> task) { boost::asio::post(pool(), std::move(task)); }

boost::asio::thread_pool::executor_type TaskRuntime::executor() { return pool().get_executor(); }

}  // namespace qv::app
