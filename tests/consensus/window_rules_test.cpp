/*
 * Tests the leader window rules: hex_to_bytes turns a seed into bytes, leader_window_secs folds
 * those bytes into a window length, and iso_time_text formats deadlines.
 */
#include "consensus/window_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "consensus/deadline_text.h"

namespace qv::consensus {
namespace {

// Digits are read in pairs regardless of case; a lone last digit becomes a byte of its own, and a
// leading plus sign in a pair is accepted.
TEST(HexToBytes, ReadsPairsAndALoneLastDigit) {
  EXPECT_EQ(hex_to_bytes("0a1f"), (std::vector<std::uint8_t>{10, 31}));
  EXPECT_EQ(hex_to_bytes("0A1F"), (std::vector<std::uint8_t>{10, 31}));
  EXPECT_EQ(hex_to_bytes("abc"), (std::vector<std::uint8_t>{0xab, 0x0c}));
  EXPECT_EQ(hex_to_bytes("+5ff"), (std::vector<std::uint8_t>{5, 0xff}));
  EXPECT_TRUE(hex_to_bytes("").empty());
}

TEST(HexToBytes, NonHexPairsReadAsZero) {
  // A pair that does not read as hex becomes 0, and so does a lone non-hex last character.
  EXPECT_EQ(hex_to_bytes("zz10+"), (std::vector<std::uint8_t>{0, 0x10, 0}));
  EXPECT_EQ(hex_to_bytes("\xc3\xa9"), (std::vector<std::uint8_t>{0}));
}

TEST(LeaderWindowSecs, WorkedExamples) {
  struct Case {
    std::string seed;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {"", 60},       // no bytes at all
      {"0a1f", 101},  // 10 * 31 + 31 = 341, 341 mod 60 = 41
      {"0A1F", 101},  // case does not matter
      {"00", 60},     //
      {"3b", 119},    // 59
      {"3c", 60},     // 60 wraps to 0
  };
  // Each expected length is 60 plus the byte fold mod 60.
  for (const Case& c : cases) EXPECT_EQ(leader_window_secs(c.seed), c.secs) << c.seed;
}

TEST(LeaderWindowSecs, DependsOnEveryByteOfAFullHashAndStaysInRange) {
  const std::string hash(64, 'f');
  std::string changed_first = hash;
  changed_first[0] = 'e';
  // Wrapping arithmetic over 32 bytes: compute the expectation independently.
  std::uint64_t h = 0;
  for (int i = 0; i < 32; ++i) h = h * 31 + 0xff;
  EXPECT_EQ(leader_window_secs(hash), 60 + h % 60);
  EXPECT_NE(leader_window_secs(hash), leader_window_secs(changed_first));
  // Five hundred seeds of varying length and content all stay within the shortest and longest
  // window constants.
  for (int i = 0; i < 500; ++i) {
    const auto secs = leader_window_secs(std::to_string(i * 7919) + "ab" + std::to_string(i));
    EXPECT_GE(secs, kShortestWindowSecs);
    EXPECT_LE(secs, kLongestWindowSecs);
  }
}

// Builds a time point from whole seconds plus nanoseconds, converted to the clock's own tick.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t nanos) {
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos})};
}

TEST(DeadlineText, IsoFormShowsTheShortestExactFraction) {
  const std::int64_t base = 1704445387;
  // The fraction is left out when it is zero and otherwise printed with 3, 6 or 9 digits, the
  // fewest that show it exactly.
  EXPECT_EQ(iso_time_text(at(base, 0)), "2024-01-05T09:03:07Z");
  EXPECT_EQ(iso_time_text(at(base, 120'000'000)), "2024-01-05T09:03:07.120Z");
  EXPECT_EQ(iso_time_text(at(base, 123'456'000)), "2024-01-05T09:03:07.123456Z");
  EXPECT_EQ(iso_time_text(at(base, 123'456'789)), "2024-01-05T09:03:07.123456789Z");
}

}  // namespace
}  // namespace qv::consensus
