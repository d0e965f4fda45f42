// Fuzzes the readers of the node's messages (gossip messages, requests and the relay's handshake
// answer) with a peer's text: no crash; a message that reads writes a text that reads back to the
// same message, and writing that message again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/messages.h"

using namespace qv::wire;

namespace {

template <typename Value, typename Read, typename Write>
void check_round_trip(const qv::Result<Value>& value, Read read, Write write) {
  if (!value) return;
  const std::string text = write(*value);
  auto again = read(text);
  if (!again || !(*again == *value) || write(*again) != text) std::abort();
}

std::string handshake_text(const Handshake& handshake) {
  std::string out;
  write_handshake_json(handshake, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(gossip_message_from_json(text), gossip_message_from_json,
                   write_gossip_message_json);
  check_round_trip(request_from_json(text), request_from_json, write_node_request_json);
  check_round_trip(read_handshake_json(text), read_handshake_json, handshake_text);
  return 0;
}
