// The command runtime: tasks that hold their thread for long run beside the shared pool, never
// in it, and destroying the runtime waits for every task still running.
#include "app/task_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// Counts what happened and lets the blocked tasks go when the test says so.
struct Board {
  void mark(int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    changed.notify_all();
  }
  bool wait_until(const int& counter, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return counter >= count; });
  }
  void block_until_released() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [this] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  int ended = 0;
  int quick = 0;
};

TEST(TaskRuntime, LongTasksOnTheirOwnThreadsLeaveEveryPoolWorkerFree) {
  Board board;
  {
    TaskRuntime runtime(1);
    for (int i = 0; i < 6; ++i) {
      runtime.run_on_own_thread([&board] {
        board.mark(board.started);
        board.block_until_released();
        board.mark(board.ended);
      });
    }
    ASSERT_TRUE(board.wait_until(board.started, 6));
    // The one worker of the pool still takes short tasks while all six hold their threads.
    for (int i = 0; i < 3; ++i) runtime.post([&board] { board.mark(board.quick); });
    EXPECT_TRUE(board.wait_until(board.quick, 3));
    {
      std::lock_guard lock(board.mutex);
      EXPECT_EQ(board.ended, 0);
    }
    board.release();
  }
  // Destroying the runtime waited for them.
  std::lock_guard lock(board.mutex);
  EXPECT_EQ(board.ended, 6);
}

}  // namespace
}  // namespace qv::app
