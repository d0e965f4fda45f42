// The cryptographic primitives of the chain: SHA-256 and SHA-512 digests, HMAC-SHA512 and
// PBKDF2-HMAC-SHA512, Ed25519 keys, signatures and verification, the secure random source, and
// the wiping of secrets. Everything goes through OpenSSL 3.
//
// Callers: the key package, the transaction package, the merkle root, the block and transaction
// checks, the block maker. Every function is a pure function of its arguments (the random source
// aside) and may be called from any number of threads at once.
//
// Failure contract: the digests and the key operations cannot fail for the inputs their types
// allow; a failure inside OpenSSL there is a broken invariant and stops the program. A secure
// random source that cannot deliver stops the program too, so that no key is ever made from weak
// bytes. Verification answers false for every bad signature or key and never stops the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::chain {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Overwrites memory in a way the compiler may not optimise away (OPENSSL_cleanse).
void wipe_memory(void* data, std::size_t size);
// Wipes the whole capacity of a string's buffer, then empties it.
void wipe_string(std::string& text);

// A fixed-size secret (a private key, a seed) that wipes itself when it goes away. It cannot be
// copied by accident; a move wipes the source.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  ~SecretBytes() { wipe_memory(bytes_.data(), N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) {
    wipe_memory(other.bytes_.data(), N);
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe_memory(other.bytes_.data(), N);
    }
    return *this;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Ed25519PrivateKey = SecretBytes<32>;

// --- Digests -----------------------------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// The hash text of the bytes exactly as passed: 64 lower-case hexadecimal digits of their SHA-256
// digest, high nibble first, no prefix.
std::string sha256_hex(std::string_view bytes);
// Writes the 64 lower-case hex digits of a digest into `out`; used where a text is built in place.
void append_digest_hex(const Sha256Digest& digest, std::string& out);

Sha512Digest sha512(std::span<const std::uint8_t> bytes);
Sha512Digest hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// PBKDF2 with HMAC-SHA512; fills `out` completely. `iterations` must be at least 1.
void pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out);

// --- Ed25519 (RFC 8032, pure, no context) ------------------------------------------------------

Ed25519PublicKey ed25519_public_key(const Ed25519PrivateKey& private_key);
Ed25519Signature ed25519_sign(const Ed25519PrivateKey& private_key,
                              std::span<const std::uint8_t> message);
Ed25519Signature ed25519_sign(const Ed25519PrivateKey& private_key, std::string_view message);
// True only when `signature` is a valid signature of `message` under `public_key`. A key that
// does not decode to a curve point, or a non-canonical signature, gives false.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature);

// One signature to check: the pointed-to key and signature must outlive the call.
struct Ed25519Check {
  const Ed25519PublicKey* public_key;
  std::string_view message;
  const Ed25519Signature* signature;
};

// The verdicts of ed25519_verify for every check, in their order (1 valid, 0 not). The checks are
// shared among up to `threads` threads, the caller's one included; 0 picks one per processor the
// process may run on, at most 8. A thread that can't be started leaves its share to the others,
// so the verdicts never depend on how many ran.
std::vector<std::uint8_t> ed25519_verify_all(std::span<const Ed25519Check> checks,
                                             std::size_t threads = 0);

// --- Secure random source ----------------------------------------------------------------------

// Fills `out` from the operating system's cryptographically secure generator (through OpenSSL's
// DRBG). Stops the program when the generator fails.
void secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace qv::chain
