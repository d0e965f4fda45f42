// Fuzzes the Block JSON reader with peer-shaped input: reading must never crash, and a block
// that reads must write a canonical text that reads back to the same block and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/json_reader.h"
#include "chain/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto block = qv::chain::block_from_json(text);
  if (!block.ok()) return 0;
  const std::string canonical = qv::chain::write_block_json(block.value());
  auto again = qv::chain::block_from_json(canonical);
  if (!again.ok() || !(again.value() == block.value()) ||
      qv::chain::write_block_json(again.value()) != canonical) {
    std::abort();
  }
  return 0;
}
