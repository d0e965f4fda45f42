// Noise security ("/noise"): the Noise_XX_25519_ChaChaPoly_SHA256 handshake with the libp2p
// payload (the identity key and its signature over "noise-libp2p-static-key:" + the static
// Noise key), then transport messages of at most 65,535 bytes, each a 2-byte big-endian length
// and the ciphertext with its 16-byte tag.
//
// Runs on the stream's executor. A malformed or unauthentic handshake or frame fails with an
// Error; the caller drops the connection.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "p2p/security.h"

namespace qv::p2p {

inline constexpr std::size_t kNoiseMaxFrame = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxFrame - kNoiseTagSize;

std::unique_ptr<SecurityProtocol> make_noise_security(Keypair identity);

// The libp2p handshake payload: { bytes identity_key = 1; bytes identity_sig = 2;
// NoiseExtensions extensions = 4; }. Extensions are skipped when read and never written.
struct NoiseHandshakePayload {
  Bytes identity_key;  // PublicKey protobuf
  Bytes identity_signature;
};
Bytes encode_noise_payload(const NoiseHandshakePayload& payload);
Result<NoiseHandshakePayload> decode_noise_payload(ByteView bytes);

// One direction of a Noise transport: ChaCha20-Poly1305 with a 64-bit counter nonce.
class NoiseCipher {
 public:
  NoiseCipher() = default;
  explicit NoiseCipher(const std::array<std::uint8_t, 32>& key);
  // Appends the ciphertext and tag of `plaintext` to `out`.
  void encrypt(ByteView associated, ByteView plaintext, Bytes& out);
  // Decrypts `ciphertext` (with tag) into `out`; fails on a bad tag.
  Status decrypt(ByteView associated, ByteView ciphertext, Bytes& out);
  std::uint64_t nonce() const { return nonce_; }

 private:
  struct Context;
  std::array<std::uint8_t, 32> key_{};
  std::uint64_t nonce_ = 0;
  std::shared_ptr<Context> context_;  // the OpenSSL cipher state, made once per key
};

// A frame on the wire: 2-byte big-endian length, then the bytes.
Bytes encode_noise_frame(ByteView body);
// Reads the length of a frame from its 2-byte header.
std::size_t decode_noise_frame_length(const std::uint8_t header[2]);

}  // namespace qv::p2p
