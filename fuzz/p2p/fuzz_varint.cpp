// Fuzzes the varint decoder: no crash on any bytes; a varint that decodes is the minimal
// encoding of its value (encoding the value gives back exactly the bytes used), and reading it
// from a stream gives the same value and leaves the rest unread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/varint.h"
#include "stream_driver.h"

using namespace qv::p2p;

namespace {

struct Read {
  qv::Result<std::uint64_t> value;
  std::size_t rest = 0;  // bytes left after the varint
};

Task<Read> read_from_stream(ByteStreamPtr stream) {
  auto value = co_await read_varint(*stream);
  auto rest = co_await read_to_end(*stream, 1 << 20);
  co_return Read{std::move(value), rest ? rest->size() : 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto decoded = decode_varint(input);
  auto read = fuzzing::run_against_input<Read>(input, read_from_stream);
  if (!read) std::abort();
  if (!decoded) {
    if (read->value.ok()) std::abort();
    return 0;
  }
  if (decoded->size == 0 || decoded->size > kMaxVarintSize) std::abort();
  const Bytes again = encode_varint(decoded->value);
  if (!std::ranges::equal(again, input.first(decoded->size))) std::abort();
  if (!read->value.ok() || *read->value != decoded->value) std::abort();
  if (read->rest != size - decoded->size) std::abort();
  return 0;
}
