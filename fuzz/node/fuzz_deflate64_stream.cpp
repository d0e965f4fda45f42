// Fuzzes the deflate64 inflater with a bare stream, handed over in pieces whose sizes the input's
// first byte picks and read out in pieces of another size: no crash, no read outside its buffers,
// and once the inflater calls the stream damaged it says so every time after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "node/deflate64_inflater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] & 15);
  const std::size_t capacity = 1 + (data[0] >> 4) * 4099;
  std::span<const unsigned char> left(data + 1, size - 1);
  qv::node::Deflate64Inflater inflater([&]() -> std::optional<std::span<const unsigned char>> {
    const std::span<const unsigned char> next = left.first(std::min(piece, left.size()));
    left = left.subspan(next.size());
    return next;
  });
  std::vector<char> out(capacity);
  // The longest output of one input is bounded by the longest match per bit; cap the loop anyway.
  for (std::size_t total = 0; total < (std::size_t{64} << 20);) {
    const std::optional<std::size_t> n = inflater.read(out.data(), out.size());
    if (!n) {
      if (inflater.read(out.data(), out.size())) std::abort();
      break;
    }
    if (*n == 0) break;
    if (*n > capacity) std::abort();
    total += *n;
  }
  return 0;
}
