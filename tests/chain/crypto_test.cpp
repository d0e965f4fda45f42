// Known answers for the primitives: SHA-256/512, HMAC-SHA512 (RFC 4231), PBKDF2-HMAC-SHA512,
// Ed25519 (RFC 8032 section 7.1), and the refusals of verification.
#include "chain/crypto.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace qv::chain {
namespace {

using testing::array_from_hex;
using testing::bytes_from_hex;
using testing::hex_of;

// Empty text is hashed as zero bytes and must give the fixed 64-character lowercase digest, not an
// error or an empty string.
TEST(Sha256Hex, EmptyTextGivesTheStandardDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A view with an embedded NUL must hash all three bytes. It matches the std::string form and
// differs from "ab", so the length comes from the view, not from a terminator.
TEST(Sha256Hex, HashesBytesExactlyAsPassed) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("ab"));
}

// append_digest_hex writes after the existing text instead of replacing it, so the "x:" prefix
// survives.
TEST(Sha256Hex, AppendsInPlace) {
  std::string text = "x:";
  append_digest_hex(sha256(std::string_view("abc")), text);
  EXPECT_EQ(text, "x:" + sha256_hex("abc"));
}

// sha512 takes bytes, so the text is passed as a span over its characters.
TEST(Sha512, KnownAnswer) {
  const std::string_view abc = "abc";
  EXPECT_EQ(hex_of(sha512({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// hmac_sha512 takes the key first and the data second, both as byte spans.
TEST(HmacSha512, Rfc4231Case2) {
  const std::string_view key = "Jefe";
  const std::string_view data = "what do ya want for nothing?";
  EXPECT_EQ(hex_of(hmac_sha512({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                               {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

// The output span's length sets how many bytes are derived. Here 64 are made, and only the first
// 32 are compared with the reference value.
TEST(Pbkdf2HmacSha512, MatchesAnIndependentComputation) {
  // Python: hashlib.pbkdf2_hmac('sha512', bytes(16), b'mnemonic', 2048, 64)[:32]
  const std::vector<std::uint8_t> password(16, 0);
  const std::string_view salt = "mnemonic";
  std::array<std::uint8_t, 64> out{};
  pbkdf2_hmac_sha512(password, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()},
                     2048, out);
  EXPECT_EQ(hex_of(std::span(out).first(32)),
            "4ed8d4b17698ddeaa1f1559f152f87b5d472f725ca86d341bd0276f1b61197e2");
}

// One signing vector with every field as hex text. An empty message field means a zero-length
// message.
struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Decodes 32 bytes and copies them into the key's own buffer through data().
Ed25519PrivateKey private_key_from_hex(const char* hex) {
  Ed25519PrivateKey key;
  const auto bytes = array_from_hex<32>(hex);
  std::copy(bytes.begin(), bytes.end(), key.data());
  return key;
}

// For each vector, three results must match: the public key derived from the secret, the signature
// made over the message, and verification under the expected key. SCOPED_TRACE names the failing
// vector.
TEST(Ed25519, Rfc8032VectorsGiveTheirKeysAndSignatures) {
  for (const Rfc8032Vector& vector : kRfc8032) {
    SCOPED_TRACE(vector.name);
    const Ed25519PrivateKey key = private_key_from_hex(vector.secret);
    const std::vector<std::uint8_t> message = bytes_from_hex(vector.message);
    EXPECT_EQ(hex_of(ed25519_public_key(key)), vector.public_key);
    const Ed25519Signature signature = ed25519_sign(key, message);
    EXPECT_EQ(hex_of(signature), vector.signature);
    EXPECT_TRUE(ed25519_verify(array_from_hex<32>(vector.public_key), message, signature));
  }
}

// Uses the third vector, whose message has two bytes, so flipping bit 0 of byte 0 makes a
// different message. Flipping one bit in the first or last byte of either signature half (bytes 0,
// 31, 32, 63) must fail each time. A valid signature checked under another vector's key must fail
// too.
TEST(Ed25519, VerificationRefusesAnyChange) {
  const Rfc8032Vector& vector = kRfc8032[2];
  const auto public_key = array_from_hex<32>(vector.public_key);
  const auto signature = array_from_hex<64>(vector.signature);
  const std::vector<std::uint8_t> message = bytes_from_hex(vector.message);

  std::vector<std::uint8_t> other_message = message;
  other_message[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(public_key, other_message, signature));

  for (std::size_t byte : {0u, 31u, 32u, 63u}) {
    Ed25519Signature changed = signature;
    changed[byte] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(public_key, message, changed)) << byte;
  }
  EXPECT_FALSE(ed25519_verify(array_from_hex<32>(kRfc8032[0].public_key), message, signature));
}

// Neither the key filled with 0xff nor the zeroed key may verify the first vector's signature over
// the empty message.
TEST(Ed25519, VerificationRefusesKeysThatAreNoPoint) {
  const Rfc8032Vector& vector = kRfc8032[0];
  const auto signature = array_from_hex<64>(vector.signature);
  Ed25519PublicKey not_a_point;
  not_a_point.fill(0xff);
  EXPECT_FALSE(ed25519_verify(not_a_point, std::string_view(), signature));
  Ed25519PublicKey zero{};
  EXPECT_FALSE(ed25519_verify(zero, std::string_view(), signature));
}

TEST(Ed25519, NonCanonicalScalarIsRefused) {
  // S + L (the group order) verifies under lax implementations; RFC 8032 requires S < L.
  const Rfc8032Vector& vector = kRfc8032[0];
  // Only the second half of the signature is changed below. The first 32 bytes stay as signed.
  auto signature = array_from_hex<64>(vector.signature);
  const auto order = array_from_hex<32>(
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // little-endian
  // Adds the order to bytes 32 to 63 as little-endian numbers, carrying each byte's overflow into
  // the next. For example, 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1. A carry out of the last
  // byte is dropped.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(
      ed25519_verify(array_from_hex<32>(vector.public_key), std::string_view(), signature));
}

// 37 messages are signed and indices 3, 8, 13 and so on are broken by flipping one bit of byte 10.
// Each verdict must be 0 or 1 at its own index for every thread count, including 0 and more
// threads than checks. Each check points into public_key, messages and signatures. Those are
// complete before checks is built, so no later push_back moves them.
TEST(Ed25519, VerifyAllGivesEachCheckItsOwnVerdictWhateverTheThreads) {
  // Every fifth signature broken, at positions that fall to different workers.
  const Ed25519PrivateKey key = private_key_from_hex(kRfc8032[0].secret);
  const Ed25519PublicKey public_key = ed25519_public_key(key);
  std::vector<std::string> messages;
  std::vector<Ed25519Signature> signatures;
  for (int i = 0; i < 37; ++i) {
    messages.push_back("message " + std::to_string(i));
    signatures.push_back(ed25519_sign(key, messages.back()));
    if (i % 5 == 3) signatures.back()[10] ^= 0x40;
  }
  std::vector<Ed25519Check> checks;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    checks.push_back({&public_key, messages[i], &signatures[i]});
  }
  for (std::size_t threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
    SCOPED_TRACE(threads);
    const std::vector<std::uint8_t> verdicts = ed25519_verify_all(checks, threads);
    ASSERT_EQ(verdicts.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(verdicts[i], i % 5 == 3 ? 0 : 1) << i;
    }
  }
  // An empty batch gives an empty result, and a single check with eight threads gives exactly one
  // verdict.
  EXPECT_TRUE(ed25519_verify_all({}, 4).empty());
  EXPECT_EQ(ed25519_verify_all(std::span(checks).first(1), 8), std::vector<std::uint8_t>{1});
}

// Two 64-byte draws must differ. A zero-length span must be accepted.
TEST(SecureRandom, FillsEveryByteAndDiffersBetweenDraws) {
  std::array<std::uint8_t, 64> first{}, second{};
  secure_random_bytes(first);
  secure_random_bytes(second);
  EXPECT_NE(first, second);
  std::vector<std::uint8_t> empty;
  secure_random_bytes(empty);  // a zero-length draw is fine
}

// After the move, the target holds both marked bytes and the source reads zero at both ends. The
// moved-from object is read deliberately.
TEST(SecretBytes, MoveWipesTheSource) {
  SecretBytes<32> source;
  source.data()[0] = 7;
  source.data()[31] = 9;
  SecretBytes<32> target = std::move(source);
  EXPECT_EQ(target.data()[0], 7);
  EXPECT_EQ(target.data()[31], 9);
  EXPECT_EQ(source.data()[0], 0);  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(source.data()[31], 0);
}

// wipe_string must empty the string and keep its buffer. Every byte up to the old capacity must
// read zero through the saved pointer. That check only makes sense because the buffer address
// stays the same, which the second check confirms.
TEST(WipeString, EmptiesAndClearsTheBuffer) {
  std::string secret = "abandon abandon abandon abandon";
  const char* buffer = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe_string(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buffer);  // same buffer, so the old bytes were overwritten in place
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

}  // namespace
}  // namespace qv::chain
