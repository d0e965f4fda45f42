// The CBOR envelopes of "/qz/1.0": exact bytes written, and what the readers accept and refuse.
#include "wire/envelopes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte pieces in order, so a test can spell an envelope as header, key and value parts.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Gives the raw bytes of a text, without any length header.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RequestEnvelope, HandshakeRequestIsTheExpectedThirtyTwoBytes) {
  Bytes out;
  write_request_envelope_cbor(R"({"Handshake":"handshake"})", out);
  // The 7 header bytes in front of the 25-byte text make the 32 bytes the test name promises.
  const Bytes expected = concat(
      {{0xA1, 0x63, 0x72, 0x65, 0x71, 0x78, 0x19}, text_bytes(R"({"Handshake":"handshake"})")});
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 32u);
}

TEST(RequestEnvelope, WriterAppendsToTheGivenBuffer) {
  Bytes out = {0x01};
  // The writer appends after the existing 0x01 instead of clearing the buffer.
  write_response_envelope_cbor("x", out);
  EXPECT_EQ(out, (Bytes{0x01, 0xA1, 0x63, 'r', 'e', 's', 0x61, 'x'}));
}

TEST(RequestEnvelope, LengthHeaderIsTheShortestForm) {
  struct Case {
    std::size_t length;
    Bytes header;
  };
  // Each length sits at an edge of a header width, so the header grows from 1 to 2, 3 and 5 bytes
  // at lengths 24, 256 and 65536.
  const Case cases[] = {
      {0, {0x60}},
      {23, {0x77}},
      {24, {0x78, 0x18}},
      {255, {0x78, 0xFF}},
      {256, {0x79, 0x01, 0x00}},
      {65535, {0x79, 0xFF, 0xFF}},
      {65536, {0x7A, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_request_envelope_cbor(std::string(c.length, 'a'), out);
    // The text's header starts after 5 bytes, which are the map header plus the four-byte key. For
    // example, length 256 gives 5 + 3 + 256 = 264 bytes.
    ASSERT_EQ(out.size(), 5 + c.header.size() + c.length) << c.length;
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 5 + c.header.size()), c.header) << c.length;
    auto back = read_request_envelope_cbor(out);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->size(), c.length);
  }
}

// The req and res keys as encoded text, four bytes each. Tests splice them in so that only the
// surrounding bytes vary.
const Bytes kReqKey = {0x63, 'r', 'e', 'q'};
const Bytes kResKey = {0x63, 'r', 'e', 's'};

TEST(RequestEnvelope, ReaderAcceptsEveryWellFormedShape) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Every case carries the value "hi" under req. The cases vary the map form, add unknown pairs
  // before or after req whose nested values must be skipped, leave trailing bytes, or split texts
  // into chunks.
  const Case cases[] = {
      {"definite map", concat({{0xA1}, kReqKey, {0x62, 'h', 'i'}})},
      {"indefinite map", concat({{0xBF}, kReqKey, {0x62, 'h', 'i'}, {0xFF}})},
      {"map length in one extra byte", concat({{0xB8, 0x01}, kReqKey, {0x62, 'h', 'i'}})},
      {"extra pair with an array before req",
       concat({{0xA2, 0x61, 'x', 0x82, 0x01, 0x02}, kReqKey, {0x62, 'h', 'i'}})},
      {"extra pair after req holding maps, tags and floats",
       concat({{0xA2},
               kReqKey,
               {0x62, 'h', 'i'},
               {0x61, 'y', 0xA1, 0x01, 0xC1, 0x9F, 0xF9, 0x3C, 0x00, 0xF6, 0xFF}})},
      {"bytes after the map are ignored", concat({{0xA1}, kReqKey, {0x62, 'h', 'i', 0xFF, 0x00}})},
      {"indefinite-length key",
       concat({{0xA1, 0x7F, 0x61, 'r', 0x62, 'e', 'q', 0xFF, 0x62, 'h', 'i'}})},
      {"indefinite-length value", concat({{0xA1}, kReqKey, {0x7F, 0x61, 'h', 0x61, 'i', 0xFF}})},
      {"skipped indefinite byte string",
       concat({{0xA2, 0x61, 'b', 0x5F, 0x41, 0x00, 0x40, 0xFF}, kReqKey, {0x62, 'h', 'i'}})},
      {"a response key is just another key",
       concat({{0xA2}, kResKey, {0x61, 'z'}, kReqKey, {0x62, 'h', 'i'}})},
  };
  for (const auto& c : cases) {
    auto text = read_request_envelope_cbor(c.bytes);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, "hi") << c.name;
  }
}

TEST(RequestEnvelope, ReaderRefusesMalformedEnvelopes) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case breaks one rule: input that ends early, a missing or repeated req, a wrong type, bad
  // UTF-8, or a malformed item inside a value that would otherwise be skipped.
  const Case cases[] = {
      {"empty input", {}},
      {"empty map", {0xA0}},
      {"no req key", concat({{0xA1}, kResKey, {0x62, 'h', 'i'}})},
      {"req twice", concat({{0xA2}, kReqKey, {0x61, 'a'}, kReqKey, {0x61, 'b'}})},
      {"not a map", {0x82, 0x01, 0x02}},
      {"value not text", concat({{0xA1}, kReqKey, {0x42, 'h', 'i'}})},
      {"key not text", {0xA1, 0x01, 0x02}},
      {"input ends inside the value", concat({{0xA1}, kReqKey, {0x65, 'h', 'i'}})},
      {"input ends inside the map", concat({{0xA2}, kReqKey, {0x62, 'h', 'i'}})},
      {"indefinite map without break", concat({{0xBF}, kReqKey, {0x62, 'h', 'i'}})},
      {"invalid utf-8 value", concat({{0xA1}, kReqKey, {0x62, 0xC3, 0x28}})},
      {"invalid utf-8 key", {0xA1, 0x61, 0xFF, 0x61, 'a'}},
      {"reserved additional information", concat({{0xA2, 0x61, 'x', 0x1C}, kReqKey, {0x60}})},
      {"huge array count",
       concat({{0xA2, 0x61, 'x', 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"break inside a map entry", concat({{0xA2, 0x61, 'x', 0xBF, 0x01, 0xFF}, kReqKey, {0x60}})},
      {"stray break", concat({{0xA2, 0x61, 'x', 0xFF}, kReqKey, {0x60}})},
  };
  for (const auto& c : cases) {
    auto text = read_request_envelope_cbor(c.bytes);
    EXPECT_FALSE(text.ok()) << c.name;
  }
}

TEST(RequestEnvelope, ErrorsNameTheField) {
  auto missing = read_request_envelope_cbor(Bytes{0xA0});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `req`");
  auto duplicate =
      read_request_envelope_cbor(concat({{0xA2}, kReqKey, {0x61, 'a'}, kReqKey, {0x61, 'b'}}));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "duplicate field `req`");
  // The response reader looks for res. An envelope holding only req is missing a field for it, and
  // the error names the field in backticks.
  auto missing_res = read_response_envelope_cbor(concat({{0xA1}, kReqKey, {0x61, 'a'}}));
  ASSERT_FALSE(missing_res.ok());
  EXPECT_EQ(missing_res.error(), "missing field `res`");
}

// Arrays nested `levels` deep as the value of an unknown key, the envelope's map being level 1.
Bytes nested_arrays_envelope(std::size_t levels) {
  // The `levels` repeated bytes open that many arrays around one inner item. Then req follows with
  // an empty text, so only the depth decides whether reading succeeds.
  Bytes out = {0xA2, 0x61, 'x'};
  out.insert(out.end(), levels, 0x81);
  out.push_back(0x00);
  out.insert(out.end(), kReqKey.begin(), kReqKey.end());
  out.push_back(0x60);
  return out;
}

TEST(RequestEnvelope, NestingIsBoundedAtTwoHundredFiftySixLevels) {
  // With the map counted as level 1, 255 arrays reach level 256 and are read. 256 arrays reach
  // level 257 and are refused.
  EXPECT_TRUE(read_request_envelope_cbor(nested_arrays_envelope(255)).ok());
  auto too_deep = read_request_envelope_cbor(nested_arrays_envelope(256));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  // A million levels are refused quickly and without exhausting the stack.
  EXPECT_FALSE(read_request_envelope_cbor(nested_arrays_envelope(1'000'000)).ok());
}

TEST(ResponseEnvelope, RoundTripsAnyText) {
  // The cases are an empty text, quotes, 70000 characters (past 65535, so it needs the widest
  // header shown above), and a two-byte UTF-8 character.
  for (std::string text : {std::string(), std::string("\"Yes\""), std::string(70000, 'q'),
                           std::string("caf\xC3\xA9")}) {
    Bytes out;
    write_response_envelope_cbor(text, out);
    auto back = read_response_envelope_cbor(out);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, text);
  }
}

}  // namespace
}  // namespace qv::wire

namespace qv::wire {
namespace {

TEST(RequestEnvelope, RandomBytesGiveAnErrorOrATextNeverACrash) {
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(11);
  std::vector<std::uint8_t> base;
  write_request_envelope_cbor(R"({"Handshake":"handshake"})", base);
  // An extra pair holding nested values goes in after the map header. The header is then rewritten
  // so the map counts two pairs, and the next line checks the untouched base still reads.
  base.insert(base.begin() + 1, {0x61, 'x', 0x9F, 0xA1, 0x01, 0x82, 0x02, 0x03, 0xFF});
  base[0] = 0xA2;
  ASSERT_TRUE(read_request_envelope_cbor(base).ok());
  // Each of the 50000 rounds overwrites 3 random bytes. Any error is allowed, but a text that is
  // read back can never be longer than the input it came from.
  for (int round = 0; round < 50'000; ++round) {
    std::vector<std::uint8_t> input = base;
    for (int c = 0; c < 3; ++c)
      input[random() % input.size()] = static_cast<std::uint8_t>(random());
    auto text = read_request_envelope_cbor(input);
    if (text.ok()) {
      EXPECT_LE(text->size(), input.size());
    }
  }
}

}  // namespace
}  // namespace qv::wire
