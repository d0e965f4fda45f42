// Fuzzes the gossipsub RPC decoder: the input as one RPC, and as the stream of varint-prefixed
// RPCs a peer sends. No crash; an RPC that decodes encodes to bytes that decode to the same RPC,
// and checking each published message's signature never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/gossipsub_rpc.h"
#include "p2p/varint.h"

using namespace qv::p2p;

namespace {

void check_rpc(ByteView bytes) {
  auto rpc = decode_gossip_rpc(bytes);
  if (!rpc) return;
  const Bytes encoded = encode_gossip_rpc(*rpc);
  auto again = decode_gossip_rpc(encoded);
  if (!again || !(*again == *rpc)) std::abort();
  if (encode_gossip_rpc(*again) != encoded) std::abort();
  for (const auto& message : rpc->messages) {
    if (auto author = verify_gossip_message(message); author && !message.from) std::abort();
    (void)encoded_message_size(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  check_rpc(input);
  while (!input.empty()) {
    auto length = decode_varint(input);
    if (!length || length->value > input.size() - length->size) break;
    check_rpc(input.subspan(length->size, length->value));
    input = input.subspan(length->size + length->value);
  }
  return 0;
}
