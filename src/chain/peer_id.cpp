// Peer ids as multihash bytes with their base58 text (see peer_id.h).
#include "chain/peer_id.h"

#include "common/base58.h"

namespace qv::chain {
namespace {

constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::size_t kMaxInlineKeyLength = 42;
constexpr std::size_t kMaxDigestLength = 64;

// Reads a minimal unsigned varint of at most 10 bytes (a u64); false when it is cut off, longer
// than 10 bytes, or not minimal.
bool read_varint(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (offset + i >= bytes.size()) return false;
    const std::uint8_t byte = bytes[offset + i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) return false;
      offset += i + 1;
      out = value;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  std::size_t offset = 0;
  std::uint64_t code = 0;
  std::uint64_t length = 0;
  if (!read_varint(multihash, offset, code) || !read_varint(multihash, offset, length) ||
      length > kMaxDigestLength || multihash.size() - offset != length) {
    return Error{"Invalid peer id"};
  }
  const bool accepted =
      code == kSha256Code || (code == kIdentityCode && length <= kMaxInlineKeyLength);
  if (!accepted) return Error{"Invalid peer id"};
  return PeerId(std::vector<std::uint8_t>(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::from_text(std::string_view text) {
  // Longer texts cannot hold a peer id; the bound keeps decoding of hostile input linear.
  const Base58Decoded decoded = base58_decode(text, kMaxBytes);
  if (!decoded.ok()) return Error{"Invalid peer id"};
  return from_bytes(decoded.bytes);
}

std::string PeerId::to_text() const { return base58_encode(multihash_); }

}  // namespace qv::chain
