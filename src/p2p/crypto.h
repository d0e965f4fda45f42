// The primitives the stack needs, over OpenSSL 3: secure random bytes, SHA-256, HMAC-SHA256,
// X25519 and ChaCha20-Poly1305 (the Noise suite). Internal to src/p2p.
//
// Pure functions, safe from any thread. Failures of OpenSSL on our own values are broken
// invariants (fatal); an unauthentic ciphertext or a bad peer key is an Error.
#pragma once

#include <array>
#include <cstdint>

#include "p2p/stream.h"

namespace qv::p2p {

using Digest = std::array<std::uint8_t, 32>;
using X25519Key = std::array<std::uint8_t, 32>;

void random_bytes(std::span<std::uint8_t> out);
Digest sha256(ByteView data);
Digest hmac_sha256(ByteView key, ByteView data);

struct X25519Keypair {
  X25519Key secret{};
  X25519Key public_key{};
};
X25519Keypair generate_x25519();
// Fails for a peer key that gives the all-zero shared secret (a small-order point).
Result<X25519Key> x25519(const X25519Key& secret, const X25519Key& peer_public);

}  // namespace qv::p2p
