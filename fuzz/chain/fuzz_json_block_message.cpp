// Fuzzes the BlockMessage JSON reader, as the gossip handler meets it: no crash on any input, and
// what reads survives a canonical round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/json_reader.h"
#include "chain/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = qv::chain::block_message_from_json(text);
  if (!message.ok()) {
    // Every failure is placed inside the text.
    if (message.error().line == 0) std::abort();
    return 0;
  }
  const std::string canonical = qv::chain::write_block_message_json(message.value());
  auto again = qv::chain::block_message_from_json(canonical);
  if (!again.ok() || !(again.value() == message.value()) ||
      qv::chain::write_block_message_json(again.value()) != canonical) {
    std::abort();
  }
  return 0;
}
