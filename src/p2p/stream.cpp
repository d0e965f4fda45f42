// Helpers over ByteStream; see stream.h.
#include "p2p/stream.h"

namespace qv::p2p {

Task<Status> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto count = co_await stream.read_some(buffer.subspan(done));
    if (!count) co_return count.take_error();
    if (*count == 0) co_return Error{"stream ended early"};
    done += *count;
  }
  co_return ok_status();
}

Task<Result<Bytes>> read_to_end(ByteStream& stream, std::size_t limit) {
  Bytes data;
  std::size_t chunk = std::min<std::size_t>(limit + 1, 64 * 1024);
  for (;;) {
    // Never ask for more than one byte past the limit, so an oversize peer is caught without
    // buffering what it sends beyond that.
    std::size_t room = limit + 1 - data.size();
    std::size_t want = std::min(room, chunk);
    std::size_t old_size = data.size();
    data.resize(old_size + want);
    auto count = co_await stream.read_some(std::span(data.data() + old_size, want));
    if (!count) co_return count.take_error();
    data.resize(old_size + *count);
    if (*count == 0) co_return data;
    if (data.size() > limit) co_return Error{"stream exceeds the size limit"};
  }
}

}  // namespace qv::p2p
