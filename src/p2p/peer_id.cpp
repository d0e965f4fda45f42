// Peer ids; see peer_id.h.
#include "p2p/peer_id.h"

#include <algorithm>

#include "common/base58.h"
#include "p2p/crypto.h"
#include "p2p/varint.h"

namespace qv::p2p {

namespace {

constexpr std::uint64_t kIdentityMultihash = 0x00;
constexpr std::uint64_t kSha256Multihash = 0x12;
// Keys whose protobuf is at most this long are embedded in the id rather than hashed.
constexpr std::size_t kMaxInlineKeyLength = 42;

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = key.encode();
  Bytes multihash;
  if (encoded.size() <= kMaxInlineKeyLength) {
    append_varint(multihash, kIdentityMultihash);
    append_varint(multihash, encoded.size());
    multihash.insert(multihash.end(), encoded.begin(), encoded.end());
  } else {
    Digest digest = sha256(encoded);
    append_varint(multihash, kSha256Multihash);
    append_varint(multihash, digest.size());
    multihash.insert(multihash.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(multihash));
}

Result<PeerId> PeerId::from_bytes(ByteView multihash) {
  auto code = decode_varint(multihash);
  if (!code) return Error{"peer id is malformed"};
  auto length = decode_varint(multihash.subspan(code->size));
  if (!length) return Error{"peer id is malformed"};
  std::size_t header = code->size + length->size;
  if (multihash.size() - header != length->value) return Error{"peer id is malformed"};
  if (code->value == kIdentityMultihash) {
    if (length->value > kMaxInlineKeyLength) return Error{"peer id is malformed"};
    auto key = PublicKey::decode(multihash.subspan(header));
    if (!key) return Error{"peer id is malformed"};
    // Only the key's own encoding (fields in order, nothing more): any other encoding of the same
    // key would be a second id for it, one that the key does not match.
    if (!std::ranges::equal(from_public_key(*key).multihash_, multihash)) {
      return Error{"peer id is malformed"};
    }
  } else if (code->value == kSha256Multihash) {
    if (length->value != 32) return Error{"peer id is malformed"};
  } else {
    return Error{"peer id uses an unknown hash"};
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

std::optional<PublicKey> PeerId::embedded_key() const {
  if (multihash_.size() < 2 || multihash_[0] != kIdentityMultihash) return std::nullopt;
  auto length = decode_varint(ByteView(multihash_).subspan(1));
  if (!length) return std::nullopt;
  auto key = PublicKey::decode(ByteView(multihash_).subspan(1 + length->size));
  if (!key) return std::nullopt;
  return std::move(key).value();
}

bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

std::string PeerId::to_text() const { return qv::base58_encode(multihash_); }

Result<PeerId> PeerId::from_text(std::string_view text) {
  // The longest peer id is an identity multihash of a 42-byte key, 44 bytes in all.
  auto decoded = qv::base58_decode(text, 64);
  if (!decoded.ok() || decoded.bytes.empty()) return Error{"peer id is malformed"};
  return from_bytes(decoded.bytes);
}

}  // namespace qv::p2p
