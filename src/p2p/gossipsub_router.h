// The gossipsub router without any I/O: peers and their topics, the mesh and fanout of each
// topic, the message cache and the duplicate ("seen") cache, GRAFT/PRUNE/IHAVE/IWANT/IDONTWANT
// handling, publishing with signatures and strict validation, and the heartbeat's upkeep. Both
// caches are bounded (GossipsubConfig), so a flood of large messages can't grow them without end.
//
// The caller (gossipsub.h) feeds it what peers send and the heartbeat ticks, each with the time
// `now`, and drains the RPCs to send and the events for the node after each call; tests drive it
// the same way with a made-up clock. Not thread-safe: one caller at a time (the swarm's strand).
// A peer's bad input is dropped here and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/gossipsub_rpc.h"
#include "p2p/swarm_events.h"

namespace qv::p2p {

using GossipClock = std::chrono::steady_clock;

enum class GossipProtocol { v1_0, v1_1, v1_2 };
inline constexpr const char* kMeshsubV12 = "/meshsub/1.2.0";
inline constexpr const char* kMeshsubV11 = "/meshsub/1.1.0";
inline constexpr const char* kMeshsubV10 = "/meshsub/1.0.0";

struct GossipsubConfig {
  std::chrono::milliseconds heartbeat_initial_delay{5'000};
  std::chrono::milliseconds heartbeat_interval{1'000};
  std::size_t mesh_n = 6;
  std::size_t mesh_n_low = 5;
  std::size_t mesh_n_high = 12;
  std::size_t gossip_lazy = 6;
  double gossip_factor = 0.25;
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  std::chrono::seconds fanout_ttl{60};
  std::chrono::seconds duplicate_cache_time{60};
  // Bounds of the caches under a flood: message ids remembered as seen (each kept as a 32-byte
  // digest, whatever the id's size; the oldest go first), and the bytes of the messages kept
  // for IWANT (a full cache takes no more until a heartbeat frees a window).
  std::size_t max_seen_messages = 100'000;
  std::size_t max_message_cache_bytes = 8 * 1024 * 1024;
  std::chrono::seconds prune_backoff{60};
  // The largest RPC frame sent or received, and so the largest publishable message.
  std::size_t max_transmit_size = 65'536;
  bool flood_publish = true;
  std::size_t max_ihave_length = 5'000;
  std::size_t max_ihave_messages = 10;
  std::size_t gossip_retransmission = 3;
  // From /meshsub/1.2.0: messages at least this large are announced with IDONTWANT to the mesh.
  std::size_t idontwant_message_size_threshold = 1'000;
  // The identity of a message; the default is the author's id bytes followed by the seqno.
  std::function<Bytes(const GossipWireMessage&)> message_id;
};

// Publish failures, in the words the node logs.
inline constexpr const char* kPublishDuplicate = "Duplicate";
inline constexpr const char* kPublishTooLarge = "MessageTooLarge";
inline constexpr const char* kPublishInsufficientPeers = "InsufficientPeers";

class GossipRouter {
 public:
  GossipRouter(Keypair identity, GossipsubConfig config);

  const GossipsubConfig& config() const { return config_; }

  void add_peer(const PeerId& peer, GossipProtocol protocol, bool outbound);
  void remove_peer(const PeerId& peer);
  bool has_peer(const PeerId& peer) const { return peers_.count(peer) != 0; }

  // Explicit peers get every message of their topics and never join a mesh.
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  // True when newly subscribed.
  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);

  // Signs and sends; gives the message id. Fails with kPublishTooLarge, kPublishDuplicate or
  // kPublishInsufficientPeers, sending nothing.
  Result<Bytes> publish(const std::string& topic, Bytes data, GossipClock::time_point now);

  void handle_rpc(const PeerId& from, GossipRpc rpc, GossipClock::time_point now);
  void heartbeat(GossipClock::time_point now);

  // What to send, by peer, since the last call (several RPCs to one peer are merged).
  std::vector<std::pair<PeerId, GossipRpc>> take_outgoing();
  std::vector<SwarmEvent> take_events();

  // For tests and the node's own inspection.
  std::set<PeerId> mesh_peers(const std::string& topic) const;
  std::set<PeerId> fanout_peers(const std::string& topic) const;
  std::set<PeerId> peers_on_topic(const std::string& topic) const;
  bool seen(const Bytes& message_id, GossipClock::time_point now) const;

 private:
  struct PeerState {
    GossipProtocol protocol = GossipProtocol::v1_1;
    bool outbound = false;
    std::set<std::string> topics;
    std::size_t ihave_this_heartbeat = 0;
    std::map<std::string, std::size_t> iwant_served;                     // id -> times sent
    std::unordered_map<std::string, GossipClock::time_point> dont_want;  // id -> expiry
  };
  struct CachedMessage {
    GossipWireMessage message;
    std::string topic;
    std::size_t size = 0;  // its encoded size, counted in cache_bytes_
  };

  Bytes message_id_of(const GossipWireMessage& message) const;
  GossipRpc& outgoing(const PeerId& peer);
  void send_message(const PeerId& peer, const GossipWireMessage& message);
  void graft(const PeerId& peer, const std::string& topic);
  void prune(const PeerId& peer, const std::string& topic, GossipClock::time_point now);
  void add_backoff(const std::string& topic, const PeerId& peer, GossipClock::time_point until);
  bool in_backoff(const std::string& topic, const PeerId& peer, GossipClock::time_point now) const;
  void remember_seen(const std::string& id, GossipClock::time_point now);
  void expire_seen(GossipClock::time_point now);
  void cache_message(const std::string& id, const GossipWireMessage& message);
  std::vector<PeerId> choose(std::vector<PeerId> candidates, std::size_t count);
  std::vector<PeerId> candidates_for(const std::string& topic, const std::set<PeerId>& exclude,
                                     GossipClock::time_point now, bool for_mesh) const;
  void handle_message(const PeerId& from, GossipWireMessage message, GossipClock::time_point now);
  void handle_control(const PeerId& from, GossipControl control, GossipClock::time_point now);
  void emit_gossip(GossipClock::time_point now);

  Keypair identity_;
  PeerId local_peer_id_;
  GossipsubConfig config_;
  std::mt19937_64 random_;
  std::uint64_t next_seqno_;

  std::map<PeerId, PeerState> peers_;
  std::set<PeerId> explicit_peers_;
  std::set<std::string> subscriptions_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, GossipClock::time_point> fanout_last_publish_;
  std::map<std::pair<std::string, PeerId>, GossipClock::time_point> backoff_;

  // The duplicate cache: ids in arrival order with the time they may be forgotten.
  std::unordered_map<std::string, GossipClock::time_point> seen_;
  std::deque<std::pair<std::string, GossipClock::time_point>> seen_order_;

  // The message cache: one window of ids per heartbeat, newest first.
  std::deque<std::vector<std::string>> cache_windows_;
  std::unordered_map<std::string, CachedMessage> cache_;
  std::size_t cache_bytes_ = 0;

  std::map<PeerId, GossipRpc> outgoing_;
  std::vector<SwarmEvent> events_;
};

}  // namespace qv::p2p
