// Identity keys of the peer-to-peer stack: ed25519 key pairs and the libp2p PublicKey message
// (the protobuf { KeyType Type = 1; bytes Data = 2; } that peer ids and handshakes carry).
//
// Plain values, safe to copy and to use from any thread. Decoding a peer's bytes fails with an
// Error; signing with our own key cannot fail on a working machine (a failure there is fatal).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "p2p/stream.h"

namespace qv::p2p {

enum class KeyType : std::uint32_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

struct PublicKey {
  KeyType type = KeyType::ed25519;
  Bytes data;  // for ed25519 the 32 raw key bytes

  // The protobuf encoding: fields in order, the type always written (it has no default).
  Bytes encode() const;
  // Accepts only well-formed messages with both fields; only ed25519 keys are usable.
  static Result<PublicKey> decode(ByteView bytes);
  // False for any key type we cannot check or any malformed signature.
  bool verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

class Keypair {
 public:
  // A fresh key from the system's secure random source.
  static Keypair generate();
  // The key whose 32-byte ed25519 seed (private key) is given.
  static Result<Keypair> from_seed(ByteView seed);

  const PublicKey& public_key() const { return public_key_; }
  Bytes sign(ByteView message) const;  // 64-byte ed25519 signature

 private:
  struct Secret;
  explicit Keypair(std::shared_ptr<const Secret> secret, PublicKey public_key);
  std::shared_ptr<const Secret> secret_;
  PublicKey public_key_;
};

}  // namespace qv::p2p
