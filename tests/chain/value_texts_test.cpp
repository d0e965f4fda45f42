// Signature hex, peer id and time texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chain/peer_id.h"
#include "chain/signature.h"
#include "chain/time_text.h"
#include "common/base58.h"

namespace qv::chain {
namespace {

std::string hex_digits(std::size_t count, char digit = 'a') { return std::string(count, digit); }

TEST(SignatureText, WritesLowerCaseAndReadsLeniently) {
  Signature signature;
  // The bytes run from 0xA0 to 0xDF, so no value wraps and every hex digit pair starts with a
  // letter.
  for (std::size_t i = 0; i < 64; ++i) signature.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string text = signature.to_text();
  EXPECT_EQ(text.size(), 128u);
  EXPECT_EQ(text.substr(0, 6), "a0a1a2");
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*Signature::from_text(upper), signature);
  EXPECT_EQ(*Signature::from_text("0x" + text), signature);
}

// The cases show the order of the checks: an odd digit count first, then a length of 128 digits,
// then each character. A lower-case "0x" is stripped and positions are counted after it, while
// "0X" is kept and counted.
TEST(SignatureText, RefusesBadHexWithTheDecoderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {hex_digits(127), "Odd number of digits"},
      {hex_digits(126), "Invalid string length"},
      {hex_digits(130), "Invalid string length"},
      {"0X" + hex_digits(128), "Invalid string length"},
      {"0X" + hex_digits(126), "Invalid character 'X' at position 1"},
      {hex_digits(127) + "g", "Invalid character 'g' at position 127"},
      {"0x" + hex_digits(127) + "g", "Invalid character 'g' at position 127"},
      {"", "Invalid string length"},
  };
  for (const auto& c : cases) {
    auto read = Signature::from_text(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
}

std::vector<std::uint8_t> identity_peer_bytes() {
  // The identity multihash of an Ed25519 key's protobuf: code 0, length 36, then the protobuf.
  std::vector<std::uint8_t> bytes = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  // Thirty-two key bytes 1, 6, …, 156 follow the prefix; i*5+1 stays below 256.
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 5 + 1));
  return bytes;
}

// Identity ids are expected to start with "12D3KooW", and SHA-256 ids (code 0x12, length 0x20, 32
// digest bytes) with "Qm". Both must survive a base58 round trip.
TEST(PeerIdText, IdentityAndSha256IdsRoundTripThroughBase58) {
  auto identity = PeerId::from_bytes(identity_peer_bytes());
  ASSERT_TRUE(identity.ok());
  EXPECT_TRUE(identity->to_text().starts_with("12D3KooW")) << identity->to_text();
  EXPECT_EQ(*PeerId::from_text(identity->to_text()), *identity);

  std::vector<std::uint8_t> sha = {0x12, 0x20};
  sha.resize(34, 0x42);
  auto hashed = PeerId::from_bytes(sha);
  ASSERT_TRUE(hashed.ok());
  EXPECT_TRUE(hashed->to_text().starts_with("Qm")) << hashed->to_text();
  EXPECT_EQ(PeerId::from_text(hashed->to_text())->bytes(), sha);
}

// Each byte string must be refused both directly and after base58 encoding. The cases are empty
// input, a lone code, an identity of length 43, an unknown code, a digest shorter than its length,
// an extra trailing byte, a two-byte varint for zero, and a digest length of 65.
TEST(PeerIdText, RefusesWhatIsNoPeerId) {
  std::vector<std::uint8_t> long_identity = {0x00, 43};
  long_identity.resize(45, 1);
  std::vector<std::uint8_t> other_code = {0x13, 0x20};
  other_code.resize(34, 1);
  std::vector<std::uint8_t> cut_digest = {0x12, 0x20, 1, 2, 3};
  std::vector<std::uint8_t> trailing = identity_peer_bytes();
  trailing.push_back(0);
  std::vector<std::uint8_t> not_minimal = {0x80, 0x00, 0x01, 0x07};
  std::vector<std::uint8_t> too_long_digest = {0x12, 65};
  too_long_digest.resize(67, 1);
  const std::vector<std::vector<std::uint8_t>> bad_bytes = {
      {}, {0x00}, long_identity, other_code, cut_digest, trailing, not_minimal, too_long_digest};
  for (const auto& bytes : bad_bytes) {
    EXPECT_FALSE(PeerId::from_bytes(bytes).ok()) << bytes.size();
    EXPECT_FALSE(PeerId::from_text(base58_encode(bytes)).ok()) << bytes.size();
  }
  for (const std::string& text :
       std::vector<std::string>{"", "0", "abc", "12D3KooW", std::string(70000, 'z')}) {
    auto read = PeerId::from_text(text);
    ASSERT_FALSE(read.ok()) << text.substr(0, 20);
    EXPECT_EQ(read.error(), "Invalid peer id");
  }
}

// Milliseconds round to the nearest second, with .500 rounding up. A carry can roll over the year.
TEST(TimeText, RoundsToTheNearestSecondHalfUp) {
  using namespace std::chrono;
  const sys_days day = 2024y / January / 5;
  const auto at = [&](milliseconds offset) { return day + 9h + 3min + 7s + offset; };
  EXPECT_EQ(time_text(at(0ms)), "2024-01-05 09:03:07 UTC");
  EXPECT_EQ(time_text(at(499ms)), "2024-01-05 09:03:07 UTC");
  EXPECT_EQ(time_text(at(500ms)), "2024-01-05 09:03:08 UTC");
  EXPECT_EQ(time_text(sys_days(2023y / December / 31) + 23h + 59min + 59s + 600ms),
            "2024-01-01 00:00:00 UTC");
  // A time before 1970 with 200 ms must round down to its own second rather than move to the next
  // one.
  EXPECT_EQ(time_text(sys_days(1969y / December / 31) + 23h + 59min + 59s + 200ms),
            "1969-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace qv::chain
