// The front end's files as the build embeds them: each file's bytes as one Brotli stream under
// its path ("/starter.html"), in a read-only perfect-hash map, plus the script hashes.
//
// The table is generated at build time (src/shell/tools/embed_assets.cpp) and needs no set-up at
// run time. It is immutable; lookups and decompression are safe from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

struct EmbeddedAsset {
  const char* path;  // nullptr marks an empty slot
  const unsigned char* data;
  size_t size;
};

struct AssetTable {
  const EmbeddedAsset* slots;
  size_t slot_count;
  uint64_t seed;
  size_t file_count;
  const char* const* script_hashes;  // "'sha256-<base64>'" per script, in build walk order
  size_t script_hash_count;
};

// The slot hash shared with the generator: FNV-1a over the path, started from the seed.
uint64_t asset_slot_hash(uint64_t seed, std::string_view path);

// The decompressed bytes of the file under `path`, or nothing when the path is not in the table
// or its data does not decompress.
std::optional<std::string> get_asset(const AssetTable& table, std::string_view path);

}  // namespace qv::app
