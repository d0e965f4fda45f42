// The node's peer-to-peer endpoint: `create_swarm` builds a `NodeSwarm` with a fresh ed25519
// identity and the composed behaviour `NodeBehaviour` (gossipsub on "Validators", request/response
// on "/qz/1.0" with the CBOR envelopes, ping), already subscribed and listening on
// "/ip4/0.0.0.0/tcp/0", and gives the local peer id beside it.
//
// The node task owns the NodeSwarm and lends it to the event loop, which takes its events one at
// a time with next_event() while the network work (reading, flow control, pings, the gossip
// heartbeat) goes on in the background on the runtime given to create_swarm. Every member
// function may be called from any thread; the network side runs on the swarm's strand. Failures
// of peers arrive as events and never throw.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "p2p/gossipsub.h"
#include "p2p/host.h"
#include "wire/messages.h"

namespace qv::node {

inline constexpr const char* kGossipTopic = "Validators";
inline constexpr const char* kRequestProtocol = "/qz/1.0";
inline constexpr const char* kListenAddress = "/ip4/0.0.0.0/tcp/0";

// The events of each sub-behaviour, in the composition's order.
using GossipsubEvent = std::variant<p2p::GossipMessageReceived, p2p::GossipSubscription>;
using RequestResponseEvent =
    std::variant<p2p::InboundRequest, p2p::ResponseReceived, p2p::OutboundFailure,
                 p2p::InboundFailure, p2p::ResponseSent>;
using PingEvent = p2p::PingResult;
// One variant per sub-behaviour: gossipsub, request/response, ping.
using NodeBehaviourEvent = std::variant<GossipsubEvent, RequestResponseEvent, PingEvent>;

// What the event loop polls: a swarm event, or a behaviour's event wrapped in NodeBehaviourEvent.
using NodeSwarmEvent =
    std::variant<p2p::ConnectionEstablished, p2p::ConnectionClosed, p2p::DialFailure,
                 p2p::IncomingConnectionFailure, p2p::NewListenAddress, NodeBehaviourEvent>;

// Sorts one event of the stack into the form above.
NodeSwarmEvent to_node_swarm_event(p2p::SwarmEvent event);

// A message's identity on the topic: its payload bytes, unchanged.
p2p::Bytes gossip_message_id(const p2p::GossipWireMessage& message);

// Every setting of the node's gossipsub, on top of the protocol defaults.
p2p::GossipsubConfig node_gossipsub_config();

class NodeSwarm {
 public:
  ~NodeSwarm();
  NodeSwarm(const NodeSwarm&) = delete;
  NodeSwarm& operator=(const NodeSwarm&) = delete;

  const p2p::PeerId& local_peer_id() const { return local_peer_id_; }
  // The bound listen addresses (the system's port filled in).
  std::vector<p2p::Multiaddr> listen_addresses() const { return host_->listen_addresses(); }

  // The next event; waits while there is none. One consumer at a time. When several wait, the
  // swarm's own events come first, then gossipsub's, request/response's and ping's, in that order.
  boost::asio::awaitable<NodeSwarmEvent> next_event();
  std::optional<NodeSwarmEvent> try_next_event();
  // How many events wait to be taken.
  std::size_t pending_events() const { return host_->pending_events(); }

  // The outcome arrives as ConnectionEstablished or DialFailure.
  void dial(p2p::Multiaddr address);
  // Publishes on "Validators": the message id, or "Duplicate", "MessageTooLarge",
  // "InsufficientPeers". Resumes on the caller's executor.
  boost::asio::awaitable<Result<p2p::Bytes>> publish(p2p::Bytes data);
  // Sends a request in its envelope; the answer or failure arrives as an event with this id.
  p2p::RequestId send_request(const p2p::PeerId& peer, const wire::NodeRequest& request);
  // Sends bytes exactly as given (an envelope already written).
  p2p::RequestId send_raw_request(const p2p::PeerId& peer, p2p::Bytes request);
  // Makes the peer an explicit gossip peer. A peer that is not connected is not dialled: the node
  // only ever names connected peers, and a dial by peer id alone would have no address to try.
  void add_explicit_peer(const p2p::PeerId& peer);
  void disconnect(const p2p::PeerId& peer);
  // Stops everything; nothing is sent afterwards.
  void shutdown();
  // The swarm's strand, on which its network work runs.
  boost::asio::any_io_executor executor() const;

 private:
  friend Result<std::pair<std::unique_ptr<NodeSwarm>, p2p::PeerId>> create_swarm(
      boost::asio::any_io_executor executor, std::function<void()> on_events_dropped);
  NodeSwarm() = default;

  p2p::PeerId local_peer_id_;
  std::unique_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::Gossipsub> gossipsub_;
};

// Builds the node's swarm on `executor` (the asynchronous runtime), in the fixed order: identity,
// topic, gossipsub configuration, then the swarm with its behaviours composed as gossipsub
// (already subscribed), request/response, ping, then the transports and the listener. Call it
// before any other work of the new swarm runs (it is all made here). A failure is an internal error
// of the machine (the listener refused). While the node is busy, at most
// kMaxQueuedBehaviourEvents events of each behaviour wait for it; later ones are dropped and
// on_events_dropped runs (on the network thread) when a behaviour starts dropping.
inline constexpr std::size_t kMaxQueuedBehaviourEvents = 10'000;
Result<std::pair<std::unique_ptr<NodeSwarm>, p2p::PeerId>> create_swarm(
    boost::asio::any_io_executor executor, std::function<void()> on_events_dropped = {});

}  // namespace qv::node
