/*
 * Pins down how a WalletKey becomes text and back: a known answer both ways, the fixed length and
 * first character of every written text, per-thread remembered texts that must never hand one key
 * another's text, reading any registered version as the same key, and the exact refusal text for
 * each malformed input. Two helpers build inputs: sample_key spreads a seed over the key bytes,
 * and text_with_checksum writes a version-42 address by hand so its checksum can be wrong. Refusal
 * messages are compared literally, so rewording one in the reader breaks these cases.
 */
#include "chain/wallet_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/base58.h"

namespace qv::chain {
namespace {

// Expected text of a default-constructed WalletKey; the first test checks it in both directions,
// written and read back.
constexpr std::string_view kZeroKeyText = "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhM";

// Byte i is seed * 31 + i * 7 cut to its low eight bits, so seeds below 256 give different first
// bytes; for seed 3, byte 0 is 93 and byte 31 is 93 + 217 = 310, cut to 54.
Ed25519PublicKey sample_key(std::uint8_t seed) {
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

// The base58 text of a version-42 address whose checksum bytes are replaced.
std::string text_with_checksum(const Ed25519PublicKey& key, std::uint8_t a, std::uint8_t b) {
  // Layout: the version byte 42, the key at offsets 1 to 32, then the two checksum bytes at 33 and
  // 34 that the caller picks.
  std::vector<std::uint8_t> bytes(35);
  bytes[0] = 42;
  std::copy(key.begin(), key.end(), bytes.begin() + 1);
  bytes[33] = a;
  bytes[34] = b;
  return base58_encode(bytes);
}

TEST(WalletKeyText, KnownAnswerForTheZeroKey) {
  const WalletKey zero;
  EXPECT_EQ(zero.to_text(), kZeroKeyText);
  auto read = WalletKey::from_text(kZeroKeyText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, zero);
}

TEST(WalletKeyText, EveryWrittenTextHas48CharactersAndStartsWith5) {
  for (int seed = 0; seed < 64; ++seed) {
    const WalletKey key(sample_key(static_cast<std::uint8_t>(seed)));
    const std::string text = key.to_text();
    EXPECT_EQ(text.size(), 48u) << text;
    EXPECT_EQ(text[0], '5') << text;
    EXPECT_EQ(*WalletKey::from_text(text), key);
  }
  Ed25519PublicKey ones;
  ones.fill(0xFF);
  // All-0xFF key bytes still give 48 characters, so the fixed length holds at the top of the key
  // range and not only for the sampled seeds.
  EXPECT_EQ(WalletKey(ones).to_text().size(), 48u);
}

TEST(WalletKeyText, KeysSharingARememberedSlotKeepTheirOwnTexts) {
  // Same first byte, so the same slot of the thread's remembered texts; alternating between
  // them must never hand one the other's text, on this thread or on another.
  Ed25519PublicKey a = sample_key(3);
  // Flipping only the last bit keeps the first byte, while the two texts must still differ, which
  // the assertion below makes sure of before the alternation relies on it.
  Ed25519PublicKey b = a;
  b[31] ^= 0x01;
  // References are built by the free function with an explicit version 42; the equality checks
  // below show to_text writes that version.
  const std::string text_a = wallet_key_text_with_version(a, 42);
  const std::string text_b = wallet_key_text_with_version(b, 42);
  ASSERT_NE(text_a, text_b);
  // Alternating over three rounds makes every call after the first find the slot holding the other
  // key's text.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(WalletKey(a).to_text(), text_a);
    EXPECT_EQ(WalletKey(b).to_text(), text_b);
  }
  // append_text must keep what out already holds; after the loop the slot last served b, so this
  // call must not append b's text.
  std::string appended = "x";
  WalletKey(a).append_text(appended);
  EXPECT_EQ(appended, "x" + text_a);
  std::string other_thread;
  // The thread is joined before the check, so other_thread is written before it is read, and the
  // new thread starts with remembered texts of its own.
  std::thread([&] { other_thread = WalletKey(b).to_text(); }).join();
  EXPECT_EQ(other_thread, text_b);
}

TEST(WalletKeyText, ReadsAnyRegisteredVersionAsTheSameKey) {
  const Ed25519PublicKey key = sample_key(9);
  // The version is dropped on reading: each of these, small or large, yields the same key bytes.
  for (std::uint16_t version : {0, 2, 42, 63, 64, 255, 1284, 14697}) {
    const std::string text = wallet_key_text_with_version(key, version);
    auto read = WalletKey::from_text(text);
    ASSERT_TRUE(read.ok()) << version << ": " << read.error();
    EXPECT_EQ(read->bytes, key) << version;
  }
}

TEST(WalletKeyText, RefusesInTheOrderOfTheReadingSteps) {
  const Ed25519PublicKey key = sample_key(3);
  const std::string good = WalletKey(key).to_text();
  // A 0x80 first byte is refused as a prefix byte, before the length is looked at.
  std::vector<std::uint8_t> high_prefix(35, 0x11);
  high_prefix[0] = 0x80;
  // Longer than any version, as a full decoding still reads the prefix byte first.
  std::vector<std::uint8_t> long_high_prefix(5000, 0x11);
  long_high_prefix[0] = 0x80;
  std::vector<std::uint8_t> long_low_prefix(5000, 0xFF);
  // A 0x7F first byte passes the prefix check, so the same 5000-byte text is refused for its
  // length instead.
  long_low_prefix[0] = 0x7F;
  std::vector<std::uint8_t> two_byte_short(35, 0x11);
  // By its name, a 0x40 first byte asks for a two-byte version, so the same 35 bytes no longer
  // make a full address and the length is refused.
  two_byte_short[0] = 0x40;
  // 64 KiB of 'z' is valid Base58 but far too long; putting 'l', which is outside the alphabet, at
  // the very end turns the verdict into a character error.
  std::string long_valid(64 * 1024, 'z');
  std::string long_invalid = long_valid;
  long_invalid.back() = 'l';
  struct Case {
    std::string text;
    std::string message;
  };
  // Where two faults meet, the expected text shows which step comes first: a bad character wins
  // over the length (long_invalid), and a high prefix byte wins over the length
  // (long_high_prefix).
  const Case cases[] = {
      {"0" + good.substr(1), "Base 58 requirement is violated"},
      {good + " ", "Base 58 requirement is violated"},
      {long_invalid, "Base 58 requirement is violated"},
      {"", "Length is bad"},
      {"2", "Length is bad"},
      {"Coinbase", "Length is bad"},
      {good + "1", "Length is bad"},
      {base58_encode(std::vector<std::uint8_t>(34, 42)), "Length is bad"},
      {long_valid, "Length is bad"},
      {std::string(64 * 1024, '1'), "Length is bad"},
      {base58_encode(two_byte_short), "Length is bad"},
      {base58_encode(high_prefix), "Invalid SS58 prefix byte."},
      {base58_encode(long_high_prefix), "Invalid SS58 prefix byte."},
      {base58_encode(long_low_prefix), "Length is bad"},
      {wallet_key_text_with_version(key, 46), "Disallowed SS58 Address Format for this datatype."},
      {wallet_key_text_with_version(key, 47), "Disallowed SS58 Address Format for this datatype."},
      {text_with_checksum(key, 0, 0), "Invalid checksum"},
  };
  for (const auto& c : cases) {
    auto read = WalletKey::from_text(c.text);
    // Only the first 60 characters are printed, as some texts are 64 KiB long.
    ASSERT_FALSE(read.ok()) << c.text.substr(0, 60);
    EXPECT_EQ(read.error(), c.message) << c.text.substr(0, 60);
  }
}

TEST(WalletKeyText, RefusesUnregisteredVersionsNamingTheNumber) {
  const Ed25519PublicKey key = sample_key(5);
  // None of 59, 70 and 16383 is registered; the message must name the number in backticks, and
  // only its start is compared.
  for (std::uint16_t version : {59, 70, 16383}) {
    auto read = WalletKey::from_text(wallet_key_text_with_version(key, version));
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(
        read.error().starts_with("Unknown SS58 address format `" + std::to_string(version) + "`"))
        << read.error();
  }
  // The predicate agrees with the reader: 42 registered, 59 not.
  EXPECT_TRUE(is_registered_ss58_version(42));
  EXPECT_FALSE(is_registered_ss58_version(59));
}

}  // namespace
}  // namespace qv::chain
