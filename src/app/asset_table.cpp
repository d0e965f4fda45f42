// Asset lookup and Brotli decompression; see asset_table.h.
#include "app/asset_table.h"

#include <brotli/decode.h>

#include <cstring>
#include <memory>

namespace qv::app {
namespace {

std::optional<std::string> decompress(const unsigned char* data, size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(size);
  uint8_t chunk[4096];
  size_t available_in = size;
  const uint8_t* next_in = data;
  for (;;) {
    size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

}  // namespace

uint64_t asset_slot_hash(uint64_t seed, std::string_view path) {
  uint64_t hash = 0xcbf29ce484222325ull ^ seed;
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // FNV's low bits depend only on the inputs' low bits; mix the high bits in before the modulo.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

std::optional<std::string> get_asset(const AssetTable& table, std::string_view path) {
  if (table.slot_count == 0) return std::nullopt;
  const EmbeddedAsset& slot = table.slots[asset_slot_hash(table.seed, path) % table.slot_count];
  if (slot.path == nullptr || path != slot.path) return std::nullopt;
  return decompress(slot.data, slot.size);
}

}  // namespace qv::app
