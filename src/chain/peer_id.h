// Peer ids as the chain records carry them: the multihash bytes of a peer identity (the hash
// code and the digest length as unsigned varints, then the digest of at most 64 bytes), written
// as their base58 text (Bitcoin alphabet), the form in which libp2p prints and parses peer ids.
//
// Only the two multihash kinds that libp2p accepts as peer ids parse: identity (code 0x00) with
// a digest of at most 42 bytes, and sha2-256 (code 0x12). Varints must be minimal and the bytes
// must end with the digest.
//
// The chain keeps its own small type so that it depends on nothing of the peer-to-peer stack;
// the node converts with from_bytes(p2p_id.bytes()) and back. A plain value; pure functions, safe
// on any thread. Parsing fails with "Invalid peer id" (the record readers put their own texts in
// its place).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::chain {

class PeerId {
 public:
  // Longest multihash that can be a peer id: one-byte code, one-byte length, 64-byte digest.
  static constexpr std::size_t kMaxBytes = 66;

  PeerId() = default;  // empty; a placeholder until assigned, never written by the system

  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  static Result<PeerId> from_text(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return multihash_; }
  std::string to_text() const;
  bool empty() const { return multihash_.empty(); }

  friend auto operator<=>(const PeerId&, const PeerId&) = default;
  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(std::vector<std::uint8_t> multihash) : multihash_(std::move(multihash)) {}
  std::vector<std::uint8_t> multihash_;
};

}  // namespace qv::chain

template <>
struct std::hash<qv::chain::PeerId> {
  std::size_t operator()(const qv::chain::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
