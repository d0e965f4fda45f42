// The key package; see keypair.h.
#include "chain/keypair.h"

#include <array>

#include "chain/bip39.h"
#include "common/fatal.h"

namespace qv::chain {
namespace {

// Fixed derivation parameters: changing the iteration count or the salt gives every existing
// phrase a different key.
constexpr std::uint32_t kPbkdf2Iterations = 2048;
// Spelled as eight separate bytes, so no terminating zero enters the salt.
constexpr std::array<std::uint8_t, 8> kSalt = {'m', 'n', 'e', 'm', 'o', 'n', 'i', 'c'};

}  // namespace

Result<Ed25519PrivateKey> private_key_from_phrase(std::string_view phrase) {
  // Fails for any phrase the BIP-39 reader rejects, and every such failure gets the same text.
  std::optional<PhraseEntropy> entropy = bip39_entropy_from_phrase(phrase);
  if (!entropy) return Error{std::string(kWrongSeedPhrase)};
  SecretBytes<64> seed;
  pbkdf2_hmac_sha512(entropy->view(), kSalt, kPbkdf2Iterations, seed.span());
  Ed25519PrivateKey private_key;
  // Of the 64 seed bytes, only the first private_key.size() go into the key; the rest are dropped
  // with seed.
  std::copy(seed.data(), seed.data() + private_key.size(), private_key.data());
  return private_key;
}

Result<Ed25519PublicKey> public_key_from_phrase(std::string_view phrase) {
  Result<Ed25519PrivateKey> private_key = private_key_from_phrase(phrase);
  // Passes the wrong-phrase error through unchanged.
  if (!private_key) return private_key.take_error();
  return ed25519_public_key(*private_key);
}

Result<Ed25519Signature> sign_with_phrase(std::string_view phrase, std::string_view message) {
  Result<Ed25519PrivateKey> private_key = private_key_from_phrase(phrase);
  if (!private_key) return private_key.take_error();
  return ed25519_sign(*private_key, message);
}

GeneratedKeypair generate_keypair_from_entropy(const SecretBytes<32>& entropy) {
  // The key comes from parsing the new phrase again, so a new wallet's key is exactly what
  // public_key_from_phrase later gives for that phrase.
  Result<std::string> phrase = bip39_phrase_from_entropy(entropy.span());
  if (!phrase) qv::fatal("Valid entropy should generate valid mnemonic");
  GeneratedKeypair generated;
  generated.phrase = std::move(*phrase);
  Result<Ed25519PublicKey> public_key = public_key_from_phrase(generated.phrase);
  if (!public_key) qv::fatal("Valid mnemonic should generate valid keypair");
  generated.public_key = *public_key;
  return generated;
}

GeneratedKeypair generate_keypair() {
  SecretBytes<32> entropy;
  secure_random_bytes(entropy.span());
  return generate_keypair_from_entropy(entropy);
}

}  // namespace qv::chain
