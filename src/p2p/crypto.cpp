// OpenSSL-backed primitives; see crypto.h.
#include "p2p/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "common/fatal.h"

namespace qv::p2p {

// Fills the whole span from OpenSSL's generator. The length is narrowed to int for RAND_bytes, and
// any failure ends the process through fatal instead of returning with the span unfilled.
void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    fatal("the secure random source failed");
  }
}

Digest sha256(ByteView data) {
  Digest digest;
  unsigned int size = 0;
  // The length OpenSSL writes into `size` is not checked. SHA-256 always gives 32 bytes, which is
  // exactly the room a Digest has.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    fatal("SHA-256 failed");
  }
  return digest;
}

Digest hmac_sha256(ByteView key, ByteView data) {
  Digest digest;
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            digest.data(), &size)) {
    fatal("HMAC-SHA256 failed");
  }
  return digest;
}

// The secret is 32 random bytes and OpenSSL derives the public key from it. The temporary EVP_PKEY
// is freed once the public half has been copied out.
X25519Keypair generate_x25519() {
  X25519Keypair pair;
  random_bytes(pair.secret);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.secret.data(), 32);
  if (!key) fatal("X25519 key creation failed");
  std::size_t size = 32;
  if (EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &size) != 1) {
    fatal("X25519 public key failed");
  }
  EVP_PKEY_free(key);
  return pair;
}

Result<X25519Key> x25519(const X25519Key& secret, const X25519Key& peer_public) {
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  // Both keys and the context are held by unique_ptr with their free functions, so every return
  // path below releases them.
  KeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32),
             EVP_PKEY_free);
  KeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32),
              EVP_PKEY_free);
  if (!own || !peer) return Error{"X25519 key is invalid"};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  X25519Key shared{};
  std::size_t size = shared.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), shared.data(), &size) != 1 || size != 32) {
    // OpenSSL refuses small-order points, whose shared secret would be all zeros.
    return Error{"X25519 key agreement failed"};
  }
  return shared;
}

}  // namespace qv::p2p
