// Peer ids: the multihash of a peer's PublicKey protobuf. Ed25519 keys are small enough to be
// embedded whole (the identity multihash); longer keys are hashed with sha2-256, and such ids are
// parsed too. The text form is base58btc of the multihash ("12D3KooW..." and "Qm...").
//
// A plain value, ordered and hashable, safe to copy between threads. Parsing fails with an Error.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/keys.h"

namespace qv::p2p {

class PeerId {
 public:
  PeerId() = default;  // empty; only as a placeholder before assignment
  static PeerId from_public_key(const PublicKey& key);
  // The multihash bytes; only identity and sha2-256 multihashes of the right length are peer ids.
  static Result<PeerId> from_bytes(ByteView multihash);
  static Result<PeerId> from_text(std::string_view text);

  const Bytes& bytes() const { return multihash_; }
  std::string to_text() const;
  bool empty() const { return multihash_.empty(); }
  // The embedded key of an identity-multihash id; nothing for sha2-256 ids.
  std::optional<PublicKey> embedded_key() const;
  // Whether this id is the id of `key`.
  bool matches(const PublicKey& key) const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;
  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(Bytes multihash) : multihash_(std::move(multihash)) {}
  Bytes multihash_;
};

}  // namespace qv::p2p

template <>
struct std::hash<qv::p2p::PeerId> {
  std::size_t operator()(const qv::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
