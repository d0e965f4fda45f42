// The shared multi-threaded runtime on which the commands that do not answer at once run as
// tasks. It is created on first use and lives as long as its owner (the running application).
//
// Two ways in. post() queues a short task on the shared pool of workers (a few database reads,
// the end of the process). run_on_own_thread() gives a task that may hold its thread for long
// (the node, which runs for the program's whole life, and every exchange with a web service) a
// thread of its own, so that no number of such tasks can keep the pool's workers from the short
// ones. Both may be called from any thread. Nothing serialises the tasks; the runtime keeps no
// handle to a task and never waits for one, except that destroying the runtime waits for the
// tasks still running.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::app {

class TaskRuntime {
 public:
  // `threads` workers in the pool; 0: as many as the machine has cores, from 4 to 16.
  explicit TaskRuntime(unsigned threads = 0);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void post(std::function<void()> task);
  // Starts the task on a new thread, or queues it on the pool when no thread can be made.
  void run_on_own_thread(std::function<void()> task);
  // The pool's executor, for code that runs its own asynchronous work on the runtime.
  boost::asio::thread_pool::executor_type executor();

 private:
  boost::asio::thread_pool& pool();

  // What the own threads share with the runtime; it outlives the runtime while one still ends.
  struct OwnThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };

  unsigned threads_;
  std::once_flag created_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::shared_ptr<OwnThreads> own_threads_ = std::make_shared<OwnThreads>();
};

}  // namespace qv::app
