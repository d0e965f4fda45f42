// What the node learns from its swarm: one variant of plain values per kind of event. The
// network side queues them (event_queue.h); the node takes them one at a time.
//
// Every event names the peer it is about. Plain values, safe to move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

namespace qv::p2p {

using ConnectionId = std::uint64_t;
using RequestId = std::uint64_t;

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_address;
  bool outbound = false;
  std::size_t connections_to_peer = 1;  // counting this one
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection = 0;
  std::size_t remaining_connections = 0;
  std::string reason;
};

// An outgoing dial failed; `peer` is the id of the address's /p2p component, when it had one.
struct DialFailure {
  std::optional<PeerId> peer;
  Multiaddr address;
  std::string error;
};

struct IncomingConnectionFailure {
  Multiaddr remote_address;
  std::string error;
};

struct NewListenAddress {
  Multiaddr address;
};

struct InboundRequest {
  PeerId peer;
  RequestId request = 0;
  Bytes data;
};

struct ResponseReceived {
  PeerId peer;
  RequestId request = 0;
  Bytes data;
};

// A request we sent got no answer: timed out, refused, reset, oversize or the connection failed.
struct OutboundFailure {
  PeerId peer;
  RequestId request = 0;
  std::string error;
  bool timed_out = false;
};

struct InboundFailure {
  PeerId peer;
  RequestId request = 0;
  std::string error;
};

struct ResponseSent {
  PeerId peer;
  RequestId request = 0;
};

struct PingResult {
  PeerId peer;
  std::optional<std::chrono::microseconds> round_trip;  // empty on failure
  std::string error;
};

// Gossip events, raised by the gossipsub behaviour.
struct GossipMessageReceived {
  PeerId propagation_source;
  std::optional<PeerId> author;
  std::string topic;
  Bytes data;
  Bytes sequence_number;
  Bytes message_id;
};

struct GossipSubscription {
  PeerId peer;
  std::string topic;
  bool subscribed = true;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, DialFailure,
                                IncomingConnectionFailure, NewListenAddress, InboundRequest,
                                ResponseReceived, OutboundFailure, InboundFailure, ResponseSent,
                                PingResult, GossipMessageReceived, GossipSubscription>;

}  // namespace qv::p2p
