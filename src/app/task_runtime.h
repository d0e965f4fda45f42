// The shared multi-threaded runtime on which the commands that do not answer at once run as
// tasks. It is created on first use and lives as long as its owner (the running application).
//
// post() may be called from any thread. Tasks run on the pool's worker threads and nothing
// serialises them; the runtime keeps no handle to a task and never waits for one, except that
// destroying the runtime waits for the tasks still running.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::app {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned threads = 0);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> task);
  // The pool's executor, for code that runs its own asynchronous work on the runtime.
  boost::asio::thread_pool::executor_type executor();

 private:
  boost::asio::thread_pool& pool();

  unsigned threads_;
  std::once_flag created_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace qv::app
