// Test fixture: a pair of connected in-memory byte streams on one executor, so the framings can
// be driven with exact bytes (including broken ones) without sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>

#include "p2p/async.h"
#include "p2p/stream.h"

namespace qv::p2p::testing {

// Joins two PipeEnd objects through two shared PipeBuffer queues, one per direction: make_pipe
// gives the first end a to read and b to write, and the second end the reverse. A buffer's Signal
// wakes a reader blocked on an empty queue when data arrives, the writer closes, or either end
// resets. run_task drives one coroutine and stops the context when it ends, so loops it leaves
// behind do not keep the test running.
struct PipeBuffer {
  explicit PipeBuffer(boost::asio::any_io_executor executor) : readable(executor) {}
  Bytes data;
  bool closed = false;  // the writer closed its side
  bool reset = false;
  Signal readable;
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(boost::asio::any_io_executor executor, std::shared_ptr<PipeBuffer> in,
          std::shared_ptr<PipeBuffer> out)
      : executor_(executor), in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { reset(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Loops because close and reset also wake it; data is checked first, so bytes written before a
    // close are read before the 0 that marks the end.
    while (in_->data.empty()) {
      if (in_->reset) co_return Error{"pipe reset"};
      if (in_->closed) co_return std::size_t{0};
      if (!co_await in_->readable.wait()) co_return Error{"cancelled"};
    }
    std::size_t count = std::min(buffer.size(), in_->data.size());
    std::copy_n(in_->data.begin(), count, buffer.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(count));
    co_return count;
  }
  Task<Status> write(ByteView data) override {
    // Writes go straight into the peer's unbounded queue, so a writer never waits.
    if (out_->reset || out_->closed) co_return Error{"pipe closed"};
    out_->data.insert(out_->data.end(), data.begin(), data.end());
    out_->readable.notify();
    co_return ok_status();
  }
  Task<Status> close_write() override {
    out_->closed = true;
    out_->readable.notify();
    co_return ok_status();
  }
  void reset() override {
    // Marking both directions wakes any reader at either end with the reset error; the destructor
    // calls this so dropping one end does not leave the other waiting.
    in_->reset = out_->reset = true;
    in_->readable.notify();
    out_->readable.notify();
  }
  boost::asio::any_io_executor executor() const override { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<PipeBuffer> in_;
  std::shared_ptr<PipeBuffer> out_;
};

inline std::pair<ByteStreamPtr, ByteStreamPtr> make_pipe(boost::asio::any_io_executor executor) {
  auto a = std::make_shared<PipeBuffer>(executor);
  auto b = std::make_shared<PipeBuffer>(executor);
  return {std::make_unique<PipeEnd>(executor, a, b), std::make_unique<PipeEnd>(executor, b, a)};
}

// Runs a coroutine to its end on the io_context and gives its value; background tasks it left
// (session loops) are stopped with the context.
template <typename T>
T run_task(boost::asio::io_context& context, Task<T> task) {
  std::optional<T> result;
  auto wrapper = [](Task<T> task, std::optional<T>& result,
                    boost::asio::io_context& context) -> Task<void> {
    result.emplace(co_await std::move(task));
    context.stop();
  };
  boost::asio::co_spawn(context, wrapper(std::move(task), result, context),
                        [](std::exception_ptr error) {
                          if (error) std::rethrow_exception(error);
                        });
  context.run_for(std::chrono::seconds(20));
  // restart lets a later run_task use the same context after stop.
  context.restart();
  if (!result) throw std::runtime_error("test task did not finish in time");
  return std::move(*result);
}

}  // namespace qv::p2p::testing
