/*
 * Checks the Base58 codec against known vectors in both directions, the fixed-buffer decoder and
 * its status codes, the character and length refusals, and base58_first_byte_is_high, which must
 * agree with a full decoding even for texts too long to decode cheaply. Leading '1' characters
 * stand for leading zero bytes throughout, and every byte limit counts them.
 */
#include "common/base58.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/hex.h"

namespace qv {
namespace {

// Dereferences without a check; only the well-formed hex of these tables is passed in.
std::vector<std::uint8_t> from_hex(std::string_view text) { return *hex_decode(text); }

TEST(Base58, KnownVectorsRoundTrip) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // Each zero byte at the front becomes one '1' and back again, as the empty, single-zero and
  // ten-zero rows show.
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

TEST(Base58, DecodesIntoAFixedBufferAndAppends) {
  std::array<std::uint8_t, 3> buffer{};
  std::size_t length = 0;
  // Three 0x62 bytes fill the three-byte buffer exactly, and length reports how many were written.
  EXPECT_EQ(base58_decode_to("a3gV", buffer, length), Base58Status::ok);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 3>{0x62, 0x62, 0x62}));
  // Two leading '1's give two zero bytes and '2' the byte 0x01, again exactly three bytes.
  EXPECT_EQ(base58_decode_to("112", buffer, length), Base58Status::ok);
  EXPECT_EQ(length, 3u);
  // One more digit multiplies the value past three bytes, so too_long; the buffer's contents after
  // a refusal are not checked.
  EXPECT_EQ(base58_decode_to("aPErr", buffer, length), Base58Status::too_long);
  // '0' is outside the alphabet, which decides the status even though the length would fit.
  EXPECT_EQ(base58_decode_to("aPE0", buffer, length), Base58Status::invalid_character);
  std::string out = "x:";
  // base58_append adds after the existing "x:", and the leading zero byte shows up as '1'.
  base58_append(from_hex("00626262"), out);
  EXPECT_EQ(out, "x:1a3gV");
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // '0', 'O', 'I' and 'l' are left out of the alphabet; '+', a space, a newline and non-ASCII
  // bytes fall outside it too.
  for (const std::string text : {"0", "O", "I", "l", "abc+", " 2g", "2g\n", "\xc3\xa9"}) {
    const Base58Decoded decoded = base58_decode(text);
    EXPECT_EQ(decoded.status, Base58Status::invalid_character) << text;
  }
  // invalid_position is the zero-based index of the first bad character.
  EXPECT_EQ(base58_decode("abc0def").invalid_position, 3u);
}

TEST(Base58, StopsOnceTheValueOutgrowsTheLimit) {
  // The limit is a byte count: three bytes pass a limit of 3 and fail one of 2.
  EXPECT_TRUE(base58_decode("a3gV", 3).ok());
  EXPECT_EQ(base58_decode("a3gV", 2).status, Base58Status::too_long);
  // Leading '1's count toward the limit: three zero bytes fit 3, four do not, and "112" is three
  // bytes against a limit of 2.
  EXPECT_TRUE(base58_decode("111", 3).ok());
  EXPECT_EQ(base58_decode("1111", 3).status, Base58Status::too_long);
  EXPECT_EQ(base58_decode("112", 2).status, Base58Status::too_long);
}

TEST(Base58, AnInvalidCharacterWinsOverTheLength) {
  // A 64 KiB run of 'z' outgrows 36 bytes early, yet a '0' at the very end still gives
  // invalid_character, so the whole text is scanned for characters even once the value is too big.
  std::string text(64 * 1024, 'z');
  EXPECT_EQ(base58_decode(text, 36).status, Base58Status::too_long);
  text.back() = '0';
  EXPECT_EQ(base58_decode(text, 36).status, Base58Status::invalid_character);
}

// What a full decoding gives, for texts short enough to decode without a limit.
bool decoded_first_byte_is_high(const std::string& text) {
  const Base58Decoded decoded = base58_decode(text);
  return !decoded.bytes.empty() && decoded.bytes[0] >= 0x80;
}

TEST(Base58, TellsTheFirstByteOfLongTextsWithoutDecodingThem) {
  // A fixed seed and a 64-bit linear congruential step make the texts the same on every run;
  // lengths fall between 1 and 400 and each character is picked from the alphabet by the step's
  // top bits.
  std::uint64_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t length = 1 + (state >> 33) % 400;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += kBase58Alphabet[(state >> 33) % 58];
    }
    EXPECT_EQ(base58_first_byte_is_high(text), decoded_first_byte_is_high(text)) << text;
  }
  // Right next to powers of two, where the leading digits cannot tell.
  for (std::size_t bytes = 20; bytes < 200; bytes += 7) {
    // power is the smallest value of its length with a high first byte, below the largest without
    // one, and full the largest of all; value[0] gives the answer here without a full decoding.
    std::vector<std::uint8_t> power(bytes, 0);
    power[0] = 0x80;
    std::vector<std::uint8_t> below(bytes, 0xFF);
    below[0] = 0x7F;
    std::vector<std::uint8_t> full(bytes, 0xFF);
    for (const auto& value : {power, below, full}) {
      const std::string text = base58_encode(value);
      EXPECT_EQ(base58_first_byte_is_high(text), value[0] >= 0x80) << text;
    }
  }
  // A leading '1' is a zero first byte and empty text has no first byte; both count as not high.
  EXPECT_FALSE(base58_first_byte_is_high("1zzzz"));
  EXPECT_FALSE(base58_first_byte_is_high(""));
}

}  // namespace
}  // namespace qv
