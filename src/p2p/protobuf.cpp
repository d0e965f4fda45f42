// The small protobuf codec; see protobuf.h.
#include "p2p/protobuf.h"

#include "p2p/varint.h"

namespace qv::p2p {

// The key is the field number shifted left by three, with wire type 0 in the low bits. Field 1
// gives the single key byte 0x08.
void ProtobufWriter::add_varint(std::uint32_t field, std::uint64_t value) {
  append_varint(out_, (static_cast<std::uint64_t>(field) << 3) | 0);
  append_varint(out_, value);
}

void ProtobufWriter::add_bytes(std::uint32_t field, ByteView value) {
  // Wire type 2 writes the key, then the length as a varint, then the bytes. Field 2 holding 3
  // bytes starts 0x12 0x03.
  append_varint(out_, (static_cast<std::uint64_t>(field) << 3) | 2);
  append_varint(out_, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

namespace {

// Protobuf varints may be up to 10 bytes (negative int64s), unlike multiformats ones.
Result<DecodedVarint> decode_protobuf_varint(ByteView bytes) {
  std::uint64_t value = 0;
  // Each byte carries seven bits, least significant first, and a set top bit means more bytes
  // follow. The bytes AC 02 give 0x2C + (2 << 7) = 300 and a size of 2. Running out of bytes, or
  // 10 bytes with no end, is malformed.
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    value |= static_cast<std::uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return DecodedVarint{value, i + 1};
  }
  return Error{"protobuf message is malformed"};
}

}  // namespace

Result<std::optional<ProtobufField>> ProtobufReader::next() {
  // An empty remainder is the clean end of the message, reported as no field rather than an error.
  if (rest_.empty()) return std::optional<ProtobufField>{};
  auto key = decode_protobuf_varint(rest_);
  if (!key) return key.take_error();
  rest_ = rest_.subspan(key->size);
  ProtobufField field;
  std::uint64_t number = key->value >> 3;
  // Field number 0 is invalid, and field numbers must fit in 29 bits.
  if (number == 0 || number > 0x1fffffff) return Error{"protobuf message is malformed"};
  field.number = static_cast<std::uint32_t>(number);
  switch (key->value & 7) {
    case 0: {
      auto value = decode_protobuf_varint(rest_);
      if (!value) return value.take_error();
      field.type = WireType::varint;
      field.varint = value->value;
      rest_ = rest_.subspan(value->size);
      break;
    }
    case 1:
      if (rest_.size() < 8) return Error{"protobuf message is malformed"};
      field.type = WireType::fixed64;
      field.bytes = rest_.first(8);
      rest_ = rest_.subspan(8);
      break;
    case 2: {
      auto length = decode_protobuf_varint(rest_);
      if (!length) return length.take_error();
      rest_ = rest_.subspan(length->size);
      // Checked after the length prefix is consumed, so the body can never reach past the end of
      // the message.
      if (length->value > rest_.size()) return Error{"protobuf message is malformed"};
      field.type = WireType::length_delimited;
      field.bytes = rest_.first(length->value);
      rest_ = rest_.subspan(length->value);
      break;
    }
    case 5:
      if (rest_.size() < 4) return Error{"protobuf message is malformed"};
      field.type = WireType::fixed32;
      field.bytes = rest_.first(4);
      rest_ = rest_.subspan(4);
      break;
    // Wire types 3, 4, 6 and 7 are rejected.
    default:
      return Error{"protobuf message is malformed"};
  }
  return std::optional<ProtobufField>(field);
}

}  // namespace qv::p2p
