// Unsigned varints; see varint.h.
#include "p2p/varint.h"

namespace qv::p2p {

// Emits the low seven bits with the high bit set while the value is 128 or more, then the last
// byte: 300 gives AC 02.
void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

Result<DecodedVarint> decode_varint(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Reaching index 9 means nine bytes all had the high bit set; a tenth is not accepted.
    if (i == kMaxVarintSize) return Error{"varint is malformed"};
    std::uint8_t byte = bytes[i];
    // i is at most 8 here, so the shift is at most 56 bits.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A last byte of zero after others means the same value had a shorter form.
      if (byte == 0 && i > 0) return Error{"varint is malformed"};
      return DecodedVarint{value, i + 1};
    }
  }
  return Error{"varint is truncated"};
}

// One byte at a time so the stream is not read past the varint; the final decode_varint call also
// rejects a non-minimal form.
Task<Result<std::uint64_t>> read_varint(ByteStream& stream) {
  std::uint8_t buffer[kMaxVarintSize];
  for (std::size_t i = 0; i < kMaxVarintSize; ++i) {
    auto status = co_await read_exact(stream, std::span(buffer + i, 1));
    if (!status) co_return status.take_error();
    if ((buffer[i] & 0x80) == 0) {
      auto decoded = decode_varint(ByteView(buffer, i + 1));
      if (!decoded) co_return decoded.take_error();
      co_return decoded->value;
    }
  }
  co_return Error{"varint is malformed"};
}

}  // namespace qv::p2p
