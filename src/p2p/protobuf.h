// A small protobuf codec for the few messages of the stack (keys, the Noise payload, and for
// gossipsub its RPC): a writer that appends fields and a reader that walks them. Only varint
// (wire type 0) and length-delimited (wire type 2) fields are written; the reader also skips
// 64-bit and 32-bit fields so that unknown fields of other implementations are ignored.
//
// Pure values, safe from any thread. A malformed message is an Error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/stream.h"

namespace qv::p2p {

class ProtobufWriter {
 public:
  void add_varint(std::uint32_t field, std::uint64_t value);
  void add_bytes(std::uint32_t field, ByteView value);
  void add_string(std::uint32_t field, std::string_view value) {
    add_bytes(field, as_bytes(value));
  }
  const Bytes& bytes() const& { return out_; }
  Bytes bytes() && { return std::move(out_); }

 private:
  Bytes out_;
};

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

struct ProtobufField {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t varint = 0;  // the value of a varint field
  ByteView bytes;            // the body of a length-delimited field (a view into the message)
};

class ProtobufReader {
 public:
  explicit ProtobufReader(ByteView message) : rest_(message) {}
  // The next field, nothing at the end of the message, or an Error for a malformed one.
  Result<std::optional<ProtobufField>> next();

 private:
  ByteView rest_;
};

}  // namespace qv::p2p
