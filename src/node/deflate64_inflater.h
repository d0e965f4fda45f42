// Inflates a bare deflate64 stream, the zip method 9 ("enhanced deflate"): deflate with a 64 KiB
// window, length code 285 carrying 16 extra bits (lengths up to 65,538) and the distance codes 30
// and 31 (distances up to 65,536). The zip entry reader hands it exactly an entry's compressed
// bytes; it knows nothing of the container.
//
// It pulls its input from a source a piece at a time and hands out its output in pieces, holding
// no more than a fixed window (256 KiB) whatever the stream's size. A stream that is damaged, or
// whose input ends before its last block does, is an error from then on. Bytes after the last
// block are not read. One inflater serves one stream on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace qv::node {

class Deflate64Inflater {
 public:
  // The next piece of compressed bytes; an empty piece once there are no more, none when they
  // can't be read.
  using Source = std::function<std::optional<std::span<const unsigned char>>()>;

  explicit Deflate64Inflater(Source source);
  ~Deflate64Inflater();
  Deflate64Inflater(const Deflate64Inflater&) = delete;
  Deflate64Inflater& operator=(const Deflate64Inflater&) = delete;

  // Up to `capacity` inflated bytes into `out`: how many (0 once the last block has ended), or
  // none when the stream is damaged, is cut off or can't be read; after that, none every time.
  std::optional<std::size_t> read(char* out, std::size_t capacity);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::node
