// Ed25519 identities and the PublicKey protobuf; see keys.h.
#include "p2p/keys.h"

#include <openssl/evp.h>

#include "common/fatal.h"
#include "p2p/crypto.h"
#include "p2p/protobuf.h"

namespace qv::p2p {

// Owns the OpenSSL key and frees it in its destructor. Copies of a Keypair share one const Secret,
// so the key is freed when the last copy goes.
struct Keypair::Secret {
  EVP_PKEY* key = nullptr;
  ~Secret() { EVP_PKEY_free(key); }
};

Keypair::Keypair(std::shared_ptr<const Secret> secret, PublicKey public_key)
    : secret_(std::move(secret)), public_key_(std::move(public_key)) {}

// The seed is wiped with OPENSSL_cleanse whether or not from_seed succeeds. A failure here is
// fatal, because the seed came from our own random source.
Keypair Keypair::generate() {
  std::array<std::uint8_t, 32> seed;
  random_bytes(seed);
  auto pair = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!pair) fatal("ed25519 key generation failed");
  return std::move(pair).value();
}

Result<Keypair> Keypair::from_seed(ByteView seed) {
  if (seed.size() != 32) return Error{"ed25519 seed must be 32 bytes"};
  auto secret = std::make_shared<Secret>();
  // The 32-byte seed is the ed25519 private key. The public key is derived from it below, and size
  // is an in/out length for that call.
  secret->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (!secret->key) return Error{"ed25519 seed is invalid"};
  PublicKey public_key;
  public_key.type = KeyType::ed25519;
  public_key.data.resize(32);
  std::size_t size = 32;
  if (EVP_PKEY_get_raw_public_key(secret->key, public_key.data.data(), &size) != 1) {
    fatal("ed25519 public key failed");
  }
  return Keypair(std::move(secret), std::move(public_key));
}

Bytes Keypair::sign(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 signs in one pass with no separate digest, hence the null digest in the init call. The
  // signature is always 64 bytes.
  Bytes signature(64);
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, secret_->key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    fatal("ed25519 signing failed");
  }
  return signature;
}

Bytes PublicKey::encode() const {
  ProtobufWriter writer;
  // Type is written even when it is 0 (rsa), and always before the data field.
  writer.add_varint(1, static_cast<std::uint32_t>(type));
  writer.add_bytes(2, data);
  return std::move(writer).bytes();
}

Result<PublicKey> PublicKey::decode(ByteView bytes) {
  ProtobufReader reader(bytes);
  std::optional<std::uint64_t> type;
  std::optional<Bytes> data;
  // next() yields an error on malformed input, an empty value at the end of the input, or a field.
  // Unknown fields are skipped, and when a field repeats, its last value wins.
  for (;;) {
    auto field = reader.next();
    if (!field) return Error{"public key is malformed"};
    if (!*field) break;
    const ProtobufField& f = **field;
    if (f.number == 1 && f.type == WireType::varint) {
      type = f.varint;
    } else if (f.number == 2 && f.type == WireType::length_delimited) {
      data = Bytes(f.bytes.begin(), f.bytes.end());
    }
  }
  if (!type || !data) return Error{"public key is malformed"};
  // Only codes 0 to 3 decode. Non-ed25519 keys are accepted at any length, but verify() rejects
  // them.
  if (*type > 3) return Error{"public key type is unknown"};
  PublicKey key;
  key.type = static_cast<KeyType>(*type);
  key.data = std::move(*data);
  if (key.type == KeyType::ed25519 && key.data.size() != 32) {
    return Error{"public key is malformed"};
  }
  return key;
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
  // Every key type other than ed25519, a key of the wrong size or a signature that is not 64 bytes
  // gives false without calling OpenSSL.
  if (type != KeyType::ed25519 || data.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), 32), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace qv::p2p
