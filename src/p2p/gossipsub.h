// gossipsub on the swarm: offers "/meshsub/1.2.0", "/meshsub/1.1.0" and "/meshsub/1.0.0", keeps
// one outbound RPC stream per peer (opened when the first connection to it is established) and
// reads every inbound one, runs the heartbeat, and raises GossipMessageReceived and
// GossipSubscription events. The routing itself is GossipRouter (gossipsub_router.h).
//
// Frames are varint-length-prefixed RPCs of at most `max_transmit_size` bytes both ways: a peer
// that announces a larger frame has that stream reset before any of its body is read, and what
// we send is cut into frames within the limit.
//
// Lives on the swarm's strand: create() and every member function must be called there; events
// go to the sink from the strand. A peer's bad RPC is dropped; it never stops the node.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "p2p/gossipsub_router.h"
#include "p2p/swarm.h"

namespace qv::p2p {

class Gossipsub : public std::enable_shared_from_this<Gossipsub> {
 public:
  // Signs with the swarm's identity. The heartbeat starts after `heartbeat_initial_delay`.
  static std::shared_ptr<Gossipsub> create(std::shared_ptr<Swarm> swarm, GossipsubConfig config,
                                           std::function<void(SwarmEvent)> sink);
  ~Gossipsub();

  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);
  // Gives the message id, or kPublishDuplicate / kPublishTooLarge / kPublishInsufficientPeers.
  Result<Bytes> publish(const std::string& topic, Bytes data);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  const GossipRouter& router() const { return router_; }
  // Stops the heartbeat and drops every stream; nothing is sent afterwards.
  void shutdown();

 private:
  struct PeerLink;
  Gossipsub(std::shared_ptr<Swarm> swarm, GossipsubConfig config,
            std::function<void(SwarmEvent)> sink);
  void start();
  void connection_established(const ConnectionInfo& connection);
  void connection_closed(const ConnectionInfo& connection, std::size_t remaining);
  Task<void> open_outbound(PeerId peer, ConnectionId connection);
  Task<void> read_inbound(MuxedStreamPtr stream, ConnectionInfo connection);
  Task<void> write_loop(PeerId peer, std::shared_ptr<PeerLink> link);
  Task<void> heartbeat_loop();
  // Sends what the router has queued and hands its events to the sink.
  void flush();
  void queue_frames(const PeerId& peer, GossipRpc rpc);

  std::weak_ptr<Swarm> swarm_;
  GossipRouter router_;
  std::function<void(SwarmEvent)> sink_;
  std::map<PeerId, std::shared_ptr<PeerLink>> links_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool shut_down_ = false;
};

// The protocol version a negotiated protocol id stands for.
GossipProtocol gossip_protocol_of(const std::string& protocol_id);

// Cuts an RPC into RPCs whose encodings fit in `limit` bytes: subscriptions and messages are
// packed in order, the control part goes into a frame of its own (gossip id lists are trimmed to
// fit), and a message that alone exceeds the limit is left out.
std::vector<GossipRpc> split_gossip_rpc(GossipRpc rpc, std::size_t limit);

}  // namespace qv::p2p
