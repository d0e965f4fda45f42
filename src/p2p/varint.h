// Unsigned varints (LEB128, as multiformats and protobuf use them): seven bits a byte, low bits
// first, the high bit set on every byte but the last. Decoding takes only minimal encodings of at
// most 9 bytes (63 bits), as the multiformats rules ask; anything else is an Error.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/stream.h"

namespace qv::p2p {

inline constexpr std::size_t kMaxVarintSize = 9;

void append_varint(Bytes& out, std::uint64_t value);
Bytes encode_varint(std::uint64_t value);

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes used
};
// Decodes the varint at the start of `bytes`. An input that ends inside the varint fails with
// "varint is truncated"; an overlong or non-minimal one with "varint is malformed".
Result<DecodedVarint> decode_varint(ByteView bytes);

// Reads one varint from a stream a byte at a time, so nothing after it is consumed.
Task<Result<std::uint64_t>> read_varint(ByteStream& stream);

}  // namespace qv::p2p
