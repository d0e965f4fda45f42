// The gossipsub wire form: the RPC protobuf (subscriptions, published messages, control messages
// GRAFT/PRUNE/IHAVE/IWANT and, from /meshsub/1.2.0, IDONTWANT), its encoder and decoder, and the
// signing and checking of published messages under the author's identity key.
//
// A message is signed over "libp2p-pubsub:" followed by the message's protobuf without its
// signature and key fields; the check re-encodes the received fields the same way, so it does not
// depend on how the author ordered them. Pure functions, safe from any thread; a peer's malformed
// RPC is an Error, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "p2p/stream.h"

namespace qv::p2p {

struct GossipSubscriptionChange {
  bool subscribe = true;
  std::string topic;
  friend bool operator==(const GossipSubscriptionChange&,
                         const GossipSubscriptionChange&) = default;
};

struct GossipWireMessage {
  std::optional<Bytes> from;  // the author's peer id bytes
  Bytes data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
  friend bool operator==(const GossipWireMessage&, const GossipWireMessage&) = default;
};

struct GossipIHave {
  std::string topic;
  std::vector<Bytes> message_ids;
  friend bool operator==(const GossipIHave&, const GossipIHave&) = default;
};
struct GossipIWant {
  std::vector<Bytes> message_ids;
  friend bool operator==(const GossipIWant&, const GossipIWant&) = default;
};
struct GossipGraft {
  std::string topic;
  friend bool operator==(const GossipGraft&, const GossipGraft&) = default;
};
struct GossipPrune {
  std::string topic;
  std::optional<std::uint64_t> backoff_seconds;  // /meshsub/1.1.0 and later
  friend bool operator==(const GossipPrune&, const GossipPrune&) = default;
};
struct GossipIDontWant {
  std::vector<Bytes> message_ids;
  friend bool operator==(const GossipIDontWant&, const GossipIDontWant&) = default;
};

struct GossipControl {
  std::vector<GossipIHave> ihave;
  std::vector<GossipIWant> iwant;
  std::vector<GossipGraft> graft;
  std::vector<GossipPrune> prune;
  std::vector<GossipIDontWant> idontwant;
  bool empty() const {
    return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty();
  }
  friend bool operator==(const GossipControl&, const GossipControl&) = default;
};

struct GossipRpc {
  std::vector<GossipSubscriptionChange> subscriptions;
  std::vector<GossipWireMessage> messages;
  GossipControl control;
  bool empty() const { return subscriptions.empty() && messages.empty() && control.empty(); }
  friend bool operator==(const GossipRpc&, const GossipRpc&) = default;
};

Bytes encode_gossip_rpc(const GossipRpc& rpc);
Result<GossipRpc> decode_gossip_rpc(ByteView bytes);

// The encoded size of one message as it travels inside an RPC (its field and length prefix
// included), for the size limit on publishing.
std::size_t encoded_message_size(const GossipWireMessage& message);

// Fills `from`, `signature` (and no `key`: an ed25519 key is inside the peer id) for a message
// whose data, seqno and topic are set.
void sign_gossip_message(GossipWireMessage& message, const Keypair& author);

// Strict validation: author, 8-byte sequence number and signature present, the author a valid
// peer id, a given key matching it, and the signature valid. Gives the author.
Result<PeerId> verify_gossip_message(const GossipWireMessage& message);

}  // namespace qv::p2p
