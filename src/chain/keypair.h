// The key package: a BIP-39 English seed phrase is the wallet's only secret, and every operation
// derives the Ed25519 key pair from it again. Used by the `generate_keys` and `check_key`
// commands, the block maker (header signature) and the transaction builder (coinbase payouts).
//
// Derivation: the phrase's entropy (not its text) is the PBKDF2-HMAC-SHA512 password, with the
// salt "mnemonic", 2048 iterations and 64 bytes out; bytes 0 to 31 are the RFC 8032 private key.
// This differs from BIP-39's own seed on purpose: existing wallets rely on these keys.
//
// Pure functions of their arguments (generate_keypair also draws random bytes); safe on any
// number of threads; nothing is cached. Entropy, seeds and private keys are wiped after use and
// never logged. A phrase that fails gives the one text "Your seed phrase is wrong!".
#pragma once

#include <string>
#include <string_view>

#include "chain/crypto.h"
#include "common/result.h"

namespace qv::chain {

inline constexpr std::string_view kWrongSeedPhrase = "Your seed phrase is wrong!";

// A new wallet: its 24-word phrase and its public key. The phrase is wiped when this goes away.
struct GeneratedKeypair {
  std::string phrase;
  Ed25519PublicKey public_key{};

  GeneratedKeypair() = default;
  GeneratedKeypair(GeneratedKeypair&&) = default;
  GeneratedKeypair& operator=(GeneratedKeypair&&) = default;
  GeneratedKeypair(const GeneratedKeypair&) = delete;
  GeneratedKeypair& operator=(const GeneratedKeypair&) = delete;
  ~GeneratedKeypair() { wipe_string(phrase); }
};

// Draws 32 bytes from the secure random source and makes their phrase and key. Cannot fail; its
// two invariants stop the program ("Valid entropy should generate valid mnemonic", "Valid
// mnemonic should generate valid keypair").
GeneratedKeypair generate_keypair();
// The same from given entropy: the deterministic core of generate_keypair, for tests.
GeneratedKeypair generate_keypair_from_entropy(const SecretBytes<32>& entropy);

Result<Ed25519PublicKey> public_key_from_phrase(std::string_view phrase);
// The pure Ed25519 signature of the message's bytes exactly as passed; deterministic.
Result<Ed25519Signature> sign_with_phrase(std::string_view phrase, std::string_view message);
// The derivation shared by the operations above and the transaction package.
Result<Ed25519PrivateKey> private_key_from_phrase(std::string_view phrase);

}  // namespace qv::chain
