// Fuzzes multistream-select with the bytes a remote sends: one message decoded on its own (a
// message that decodes is exactly the encoding of its text), then the whole input as the remote
// of a listener and of a dialler. Either side must end with a protocol it offered or an error,
// never crash or hang on its own.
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

const std::vector<std::string> kProtocols = {"/noise", "/yamux/1.0.0", "/qz/1.0"};

bool offered(const std::string& protocol) {
  return std::ranges::find(kProtocols, protocol) != kProtocols.end();
}

Task<qv::Result<std::string>> answer_as_listener(ByteStreamPtr stream) {
  co_return co_await multistream_accept(*stream, kProtocols);
}

Task<qv::Result<std::string>> propose_as_dialler(ByteStreamPtr stream) {
  co_return co_await multistream_select(*stream, kProtocols);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto text = decode_multistream_message(input)) {
    if (!std::ranges::equal(encode_multistream_message(*text), input)) std::abort();
  }
  auto accepted = fuzzing::run_against_input<qv::Result<std::string>>(input, answer_as_listener);
  if (!accepted || (accepted->ok() && !offered(**accepted))) std::abort();
  auto selected = fuzzing::run_against_input<qv::Result<std::string>>(input, propose_as_dialler);
  if (!selected || (selected->ok() && !offered(**selected))) std::abort();
  return 0;
}
