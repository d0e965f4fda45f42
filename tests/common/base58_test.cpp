#include "common/base58.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"

namespace qv {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view text) { return *hex_decode(text); }

TEST(Base58, KnownVectorsRoundTrip) {
  struct Case {
    std::string hex;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    const auto bytes = from_hex(c.hex);
    EXPECT_EQ(base58_encode(bytes), c.text) << c.hex;
    const Base58Decoded decoded = base58_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.bytes, bytes) << c.text;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const std::string text : {"0", "O", "I", "l", "abc+", " 2g", "2g\n", "\xc3\xa9"}) {
    const Base58Decoded decoded = base58_decode(text);
    EXPECT_EQ(decoded.status, Base58Status::invalid_character) << text;
  }
  EXPECT_EQ(base58_decode("abc0def").invalid_position, 3u);
}

TEST(Base58, StopsOnceTheValueOutgrowsTheLimit) {
  EXPECT_TRUE(base58_decode("a3gV", 3).ok());
  EXPECT_EQ(base58_decode("a3gV", 2).status, Base58Status::too_long);
  EXPECT_TRUE(base58_decode("111", 3).ok());
  EXPECT_EQ(base58_decode("1111", 3).status, Base58Status::too_long);
  EXPECT_EQ(base58_decode("112", 2).status, Base58Status::too_long);
}

TEST(Base58, AnInvalidCharacterWinsOverTheLength) {
  std::string text(64 * 1024, 'z');
  EXPECT_EQ(base58_decode(text, 36).status, Base58Status::too_long);
  text.back() = '0';
  EXPECT_EQ(base58_decode(text, 36).status, Base58Status::invalid_character);
}

}  // namespace
}  // namespace qv
