// The byte stream every layer of the peer-to-peer stack speaks: what a transport gives, what a
// security protocol takes and gives back encrypted, what the muxer runs on, and what each muxed
// stream is to a protocol.
//
// A stream is driven from one executor (the swarm's strand, see swarm.h): its operations are
// awaited one reader and one writer at a time, never from two threads at once. A read and a write
// may be outstanding together. Failures are values: a closed, reset or broken stream gives an
// Error whose text says why; no operation throws.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Every asynchronous operation of the stack is a coroutine on the stream's executor.
template <typename T>
using Task = boost::asio::awaitable<T>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer` (never more than its size) and gives the count. Zero
  // means the remote closed its writing side cleanly: the end of the stream.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

  // Writes all of `data` or fails; a short write is a failure.
  virtual Task<Status> write(ByteView data) = 0;

  // Closes our writing side; the remote reads the end of the stream and may still answer.
  virtual Task<Status> close_write() = 0;

  // Drops the stream at once in both directions; outstanding operations fail. Safe to call twice.
  virtual void reset() = 0;

  virtual boost::asio::any_io_executor executor() const = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Reads exactly `buffer.size()` bytes; the end of the stream before that is a failure.
Task<Status> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads to the end of the stream, at most `limit` bytes. When the peer sends more than `limit`,
// fails with "stream exceeds the size limit" having read no more than limit + 1 bytes.
Task<Result<Bytes>> read_to_end(ByteStream& stream, std::size_t limit);

}  // namespace qv::p2p

// Propagates a failure from inside a coroutine: co_returns the error of `expr` when it failed.
#define QV_CO_TRY(expr)                                                    \
  do {                                                                     \
    auto qv_co_try_result_ = (expr);                                       \
    if (!qv_co_try_result_.ok()) co_return qv_co_try_result_.take_error(); \
  } while (false)
