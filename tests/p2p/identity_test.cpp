// Ed25519 identities, the PublicKey protobuf and peer ids.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

namespace qv::p2p {
namespace {

// Checks keys and peer ids against fixed vectors and bad input: a keypair from a fixed seed must
// give the public key and peer id text that js-libp2p gives, that id must parse back equal and
// carry the key, sha2-256 ids parse without a key, and malformed texts or re-encoded embedded keys
// are refused. PublicKey encoding and Keypair signatures are checked for round trips and for
// failing on any changed part.
Bytes seed_0_to_31() {
  Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// The id js-libp2p gives the ed25519 key with seed bytes 0..31.
constexpr const char* kKnownPeerId = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

TEST(PeerId, MatchesJsLibp2pForAKnownSeed) {
  // from_seed can fail, so its result is checked before pair-> is used.
  auto pair = Keypair::from_seed(seed_0_to_31());
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(hex_encode(pair->public_key().data),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  PeerId id = PeerId::from_public_key(pair->public_key());
  // The id is the key's encoding behind the 0x00 and length prefix that with_key builds below, so
  // it ends with the 32 key bytes above.
  EXPECT_EQ(hex_encode(id.bytes()),
            "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(id.to_text(), kKnownPeerId);
  auto parsed = PeerId::from_text(kKnownPeerId);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);
  // Only an id holding the whole key can give it back; ParsesSha256Ids shows a hashed id gives
  // none.
  ASSERT_TRUE(parsed->embedded_key().has_value());
  EXPECT_EQ(*parsed->embedded_key(), pair->public_key());
  EXPECT_TRUE(parsed->matches(pair->public_key()));
}

TEST(PeerId, ParsesSha256Ids) {
  auto id = PeerId::from_text("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(id.ok());
  // 34 bytes: the 0x12 sha2-256 code, a length byte and a 32-byte digest.
  EXPECT_EQ(id->bytes().size(), 34u);
  EXPECT_EQ(id->bytes()[0], 0x12);
  EXPECT_FALSE(id->embedded_key().has_value());
  EXPECT_EQ(id->to_text(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(PeerId, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS0",  // 0 is not base58
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfe",    // cut short
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",         // sha2-256 of 31 bytes
      "3yZe7d",                                                // no multihash
  };
  for (const char* text : cases) EXPECT_FALSE(PeerId::from_text(text).ok()) << text;
}

// An embedded key written another way (fields swapped, a field repeated, an unknown field) would
// give a second id for one key, one that the key does not match: such ids are refused.
TEST(PeerId, RefusesAnEmbeddedKeyInAnotherEncoding) {
  const Bytes key = PublicKey{KeyType::ed25519, Bytes(32, 9)}.encode();
  auto with_key = [](Bytes encoded) {
    // The length is one byte, which reads as a varint only for encodings under 128 bytes.
    Bytes multihash = {0x00, static_cast<std::uint8_t>(encoded.size())};
    multihash.insert(multihash.end(), encoded.begin(), encoded.end());
    return multihash;
  };
  // The canonical encoding passes, so each refusal below comes from the changed key bytes, not
  // from the wrapper.
  ASSERT_TRUE(PeerId::from_bytes(with_key(key)).ok());
  Bytes swapped(key.begin() + 2, key.end());  // the data field, then the type field
  swapped.insert(swapped.end(), key.begin(), key.begin() + 2);
  Bytes repeated = key;
  repeated.insert(repeated.end(), {0x08, 0x01});
  Bytes unknown = key;
  // 0x18 0x00 is protobuf field 3 with varint value 0, a field the key message does not define.
  unknown.insert(unknown.end(), {0x18, 0x00});
  const Bytes found_by_fuzzing = {0x00, 0x08, 0x12, 0x04, 0x08, 0x08, 0x08, 0x30, 0x08, 0x00};
  for (const Bytes& multihash :
       {with_key(swapped), with_key(repeated), with_key(unknown), found_by_fuzzing}) {
    EXPECT_FALSE(PeerId::from_bytes(multihash).ok()) << hex_encode(multihash);
  }
}

TEST(PeerId, FreshKeysGiveDifferentIds) {
  EXPECT_NE(PeerId::from_public_key(Keypair::generate().public_key()),
            PeerId::from_public_key(Keypair::generate().public_key()));
}

TEST(PublicKey, RoundTripsAndRefusesBadMessages) {
  auto pair = Keypair::generate();
  Bytes encoded = pair.public_key().encode();
  auto decoded = PublicKey::decode(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, pair.public_key());
  EXPECT_FALSE(PublicKey::decode(Bytes{0x08, 0x01}).ok());                    // no data
  EXPECT_FALSE(PublicKey::decode(Bytes{0x12, 0x02, 1, 2}).ok());              // no type
  EXPECT_FALSE(PublicKey::decode(Bytes{0x08, 0x01, 0x12, 0x02, 1, 2}).ok());  // short ed25519
  EXPECT_FALSE(PublicKey::decode(Bytes{0x08, 0x07, 0x12, 0x00}).ok());        // unknown type
}

TEST(Keypair, SignaturesVerifyOnlyForTheirMessageAndKey) {
  auto pair = Keypair::generate();
  Bytes message{1, 2, 3};
  Bytes signature = pair.sign(message);
  EXPECT_TRUE(pair.public_key().verify(message, signature));
  EXPECT_FALSE(pair.public_key().verify(Bytes{1, 2, 4}, signature));
  EXPECT_FALSE(Keypair::generate().public_key().verify(message, signature));
  // A one-bit change and a 10-byte signature must both give false rather than fail in another way.
  signature[0] ^= 1;
  EXPECT_FALSE(pair.public_key().verify(message, signature));
  EXPECT_FALSE(pair.public_key().verify(message, Bytes(10)));
}

}  // namespace
}  // namespace qv::p2p
