// Varints and the small protobuf codec.
#include "p2p/varint.h"

#include <gtest/gtest.h>

#include "p2p/protobuf.h"

namespace qv::p2p {
namespace {

struct VarintCase {
  std::uint64_t value;
  Bytes encoded;
};

// 300 is 0b100101100. Its low seven bits, 0x2c, go first with the continuation bit set, giving
// 0xac, and the remaining 2 follows. The largest case, 2^63 - 1, fills nine seven-bit groups.
TEST(Varint, EncodesAndDecodesTheMultiformatsVectors) {
  const VarintCase cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {(1ull << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_varint(c.value), c.encoded) << c.value;
    auto decoded = decode_varint(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.value;
    EXPECT_EQ(decoded->value, c.value);
    // size is the number of bytes consumed, which must equal the encoding's length.
    EXPECT_EQ(decoded->size, c.encoded.size());
  }
}

// A set continuation bit with nothing after it is truncated, and a final zero byte after others is
// non-minimal. Ten bytes are refused even though nine 0xff and a final 0x01 give 2^64 - 1, which
// fits in 64 bits.
TEST(Varint, RefusesTruncatedOverlongAndNonMinimalInput) {
  const struct {
    Bytes input;
    const char* error;
  } cases[] = {
      {{}, "varint is truncated"},
      {{0x80}, "varint is truncated"},
      {{0xff, 0xff}, "varint is truncated"},
      {{0x80, 0x00}, "varint is malformed"},  // 0 written in two bytes
      {{0x81, 0x80, 0x00}, "varint is malformed"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, "varint is malformed"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_varint(c.input);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Varint, DecodingStopsAtTheEndOfTheVarint) {
  Bytes input{0xac, 0x02, 0x99, 0x98};
  auto decoded = decode_varint(input);
  ASSERT_TRUE(decoded.ok());
  // The two bytes after the varint are left alone. size tells the caller where the rest starts.
  EXPECT_EQ(decoded->value, 300u);
  EXPECT_EQ(decoded->size, 2u);
}

TEST(Protobuf, WritesAndReadsFieldsAndSkipsUnknownOnes) {
  ProtobufWriter writer;
  writer.add_varint(1, 1);
  writer.add_bytes(2, Bytes{1, 2, 3});
  Bytes message = writer.bytes();
  // Each tag is the field number times 8 plus the wire type. So 0x08 is field 1 as a varint, and
  // 0x12 is field 2, length-delimited, with length 3.
  EXPECT_EQ(message, (Bytes{0x08, 0x01, 0x12, 0x03, 1, 2, 3}));
  // A fixed64 and a fixed32 field of another implementation are read past.
  Bytes extended = message;
  // 0x19 is field 3 with wire type 1, eight bytes. 0x25 is field 4 with wire type 5, four bytes.
  extended.insert(extended.end(), {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4});
  ProtobufReader reader(extended);
  std::vector<std::uint32_t> numbers;
  for (;;) {
    auto field = reader.next();
    ASSERT_TRUE(field.ok());
    // At the end of input next() succeeds with an empty result, which is how the loop tells the
    // end apart from an error.
    if (!*field) break;
    numbers.push_back((*field)->number);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(Protobuf, RefusesMalformedMessages) {
  const Bytes cases[] = {
      {0x12, 0x05, 1, 2},  // length beyond the end
      {0x0b},              // group wire type
      {0x08},              // varint value missing
      {0x00, 0x01},        // field number 0
      {0x19, 1, 2},        // short fixed64
  };
  for (const auto& input : cases) {
    ProtobufReader reader(input);
    // Only the first field is read, and every input fails there.
    auto field = reader.next();
    EXPECT_FALSE(field.ok());
  }
}

}  // namespace
}  // namespace qv::p2p
