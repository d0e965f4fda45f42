// Fuzzes the framing of an inbound request stream ("/qz/1.0"): multistream-select as the
// listener, then the request read to the end within its limit. No crash; a request that reads is
// exactly the bytes the remote sent after the agreement (the tail of the input) and never more
// than the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/multistream.h"
#include "stream_driver.h"

using namespace qv::p2p;

namespace {

constexpr std::size_t kLimit = 4096;

Task<qv::Result<Bytes>> read_request(ByteStreamPtr stream) {
  const std::vector<std::string> protocols = {"/qz/1.0"};
  auto protocol = co_await multistream_accept(*stream, protocols);
  if (!protocol) co_return protocol.take_error();
  co_return co_await read_to_end(*stream, kLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto request = fuzzing::run_against_input<qv::Result<Bytes>>(input, read_request);
  if (!request) std::abort();
  if (request->ok()) {
    const Bytes& body = **request;
    if (body.size() > kLimit || body.size() > size) std::abort();
    if (!std::ranges::equal(body, input.last(body.size()))) std::abort();
  }
  return 0;
}
