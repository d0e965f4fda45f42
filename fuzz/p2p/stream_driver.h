// Fuzz helper: drives a coroutine of the stack against a remote that sends the fuzz input and
// then closes its side, all in memory on one io_context. The context is only polled, never run
// with a clock, so an input costs no waiting: whatever cannot go on without more bytes from the
// remote has nothing to wait for once the remote has closed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "../../tests/p2p/memory_pipe.h"

namespace qv::p2p::fuzzing {

// Polls until no handler is ready; a stack task that would wait for a timer is left there.
inline void poll_all(boost::asio::io_context& context) {
  while (context.poll() > 0) {
  }
  context.restart();
}

// The remote's side: the whole input, then the end of the stream. (Coroutines here are plain
// functions, not lambdas: GCC 12 gives two coroutine lambdas of one function the same symbol.)
inline Task<void> send_and_close(ByteStream& remote, Bytes bytes) {
  (void)co_await remote.write(bytes);
  (void)co_await remote.close_write();
}

template <typename T>
Task<void> keep_result(Task<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

// Runs `make_task(our_end)` with `input` already written by the remote, which then closes its
// writing side; gives the task's value, or nothing when it did not finish. `remote` receives the
// remote's end, to read what our side wrote.
template <typename T, typename MakeTask>
std::optional<T> run_against_input(ByteView input, MakeTask make_task,
                                   ByteStreamPtr* remote_out = nullptr) {
  boost::asio::io_context context;
  auto [ours, remote] = testing::make_pipe(context.get_executor());
  std::optional<T> result;
  boost::asio::co_spawn(context, send_and_close(*remote, Bytes(input.begin(), input.end())),
                        boost::asio::detached);
  boost::asio::co_spawn(context, keep_result(make_task(std::move(ours)), result),
                        boost::asio::detached);
  poll_all(context);
  if (remote_out) *remote_out = std::move(remote);
  return result;
}

}  // namespace qv::p2p::fuzzing
