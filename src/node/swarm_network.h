// The node's swarm behind the interfaces that the node's steps and consensus use, for a caller
// that is not one of the swarm's own threads (the node task runs on a thread of its own): every
// call that waits for the swarm blocks the calling thread until the swarm's strand has done it.
//
// The adapter borrows the swarm; it must not outlive it. One caller at a time (the node task).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_network.h"
#include "node/swarm_setup.h"

namespace qv::node {

class SwarmNetwork final : public NodeNetwork {
 public:
  explicit SwarmNetwork(NodeSwarm& swarm) : swarm_(swarm) {}

  // Publishes on "Validators", the only topic the node is subscribed to; the swarm's refusal
  // ("InsufficientPeers", "Duplicate", "MessageTooLarge") is the error text.
  Status publish(std::string_view topic, std::string payload) override;
  consensus::DialOutcome dial(std::string_view address) override;
  // A peer without a swarm form can't be connected: these then do nothing (a request to it fails
  // as to any unreachable peer, but no event reports it).
  void send_request(const chain::PeerId& peer, std::string request_json) override;
  void add_explicit_peer(const chain::PeerId& peer) override;
  void disconnect(const chain::PeerId& peer) override;

  // The swarm's next event; waits until there is one.
  NodeSwarmEvent next_event();
  // The same, waiting at most until `deadline` (time_point::max(): without limit).
  std::optional<NodeSwarmEvent> next_event_until(std::chrono::steady_clock::time_point deadline);

 private:
  NodeSwarm& swarm_;
};

// The chain's form of a swarm peer id and back. The two accept slightly different sets of
// multihashes (a record may name a short identity multihash no swarm peer can have), so either
// may fail; a peer that has no swarm form is never connected.
Result<chain::PeerId> to_chain_peer_id(const p2p::PeerId& peer);
Result<p2p::PeerId> to_p2p_peer_id(const chain::PeerId& peer);

}  // namespace qv::node
