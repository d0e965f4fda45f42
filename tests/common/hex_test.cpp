/*
 * Checks the hex codec: lower-case output with the high nibble first, decoding of either case, the
 * literal refusal messages, and hex_decode_into, which weighs the digit count and then the buffer
 * size before it looks at any character.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
  std::string out = "x";
  append_hex(bytes, out);
  EXPECT_EQ(out, "x000fa5ff");
}

TEST(Hex, DecodesEitherCase) {
  auto decoded = hex_decode("00Ff0a");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0xff, 0x0a}));
  EXPECT_TRUE(hex_decode("").ok());
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"0x00", "Invalid character 'x' at position 1"},
      {" 0", "Invalid character ' ' at position 0"},
      {"\xc3\xa9", "Invalid character '\\u{c3}' at position 0"},
  };
  for (const auto& c : cases) {
    auto decoded = hex_decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
}

TEST(Hex, DecodesIntoFixedSizeCheckingLengthBeforeCharacters) {
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex_decode_into("beEF", out).ok());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  EXPECT_EQ(hex_decode_into("abc", out).error(), "Odd number of digits");
  // "zz" has an even count but makes one byte for a two-byte buffer, so the length is refused
  // before the bad 'z' is seen; "zzzz" has the right length and reaches the character check.
  EXPECT_EQ(hex_decode_into("zz", out).error(), "Invalid string length");
  EXPECT_EQ(hex_decode_into("zzzz", out).error(), "Invalid character 'z' at position 0");
}

}  // namespace
}  // namespace qv
