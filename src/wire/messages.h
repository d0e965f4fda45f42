// The node's own messages: what it publishes and receives on the gossip topic "Validators"
// (`GossipMessage`), what travels as a request on "/qz/1.0" (`NodeRequest`), their payload
// records, and the relay's handshake answer (`Handshake`).
//
// Writers give the compact JSON peers expect byte for byte (fields in declaration order, an
// enumeration as a one-entry object keyed by the variant name). Readers take a whole text from a
// peer and give the record or a decoding error (the chain library's reading rules: keys in any
// order, unknown keys skipped, duplicates and missing fields refused, the array form, a nesting
// budget, only whitespace after the value). A malformed message never stops the node; callers
// drop it.
//
// Pure functions on plain values; safe from any thread. The envelopes that carry a request's or
// an answer's JSON over the wire are in envelopes.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chain/records.h"
#include "common/result.h"

namespace qv::wire {

// A validator taken out of the set.
struct Outnode {
  chain::PeerId peerid;
  bool leader = false;
  friend bool operator==(const Outnode&, const Outnode&) = default;
};

// A validator's request; the node reads it and does nothing with it.
struct ValidatorReq {
  chain::PeerId peerid;
  friend bool operator==(const ValidatorReq&, const ValidatorReq&) = default;
};

// A relay announcing itself. `wallet` is not decoded; `p2p` is the relay's multiaddr text.
struct RelaySync {
  chain::PeerId peerid;
  std::string wallet;
  std::string p2p;
  friend bool operator==(const RelaySync&, const RelaySync&) = default;
};

// A validator's record as a peer or relay sends it (the `SyncMessage` variants).
struct VSync {
  chain::PeerId peerid;
  std::string msg;
  chain::WalletKey wallet;
  std::optional<std::int64_t> waiting;
  std::string ip;
  std::string join_date;
  friend bool operator==(const VSync&, const VSync&) = default;
};

enum class FirstNode { Yes = 0, No = 1 };

// The relay's answer to the handshake request. `wallet` is not decoded.
struct Handshake {
  std::string wallet;
  FirstNode first_node = FirstNode::No;
  bool is_alone = false;
  std::string status;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

// GossipMessage: the variants in wire order (the alternative index is the variant index).
// `VSync` is the payload of the variant named "SyncMessage".
using GossipMessage =
    std::variant<chain::BlockMessage, chain::Transaction, Outnode, VSync, ValidatorReq, RelaySync>;

// The text payloads of NodeRequest, one type per variant so that std::variant keeps them apart.
struct HandshakeRequest {
  std::string text;  // the node sends "handshake"
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};
struct StartSyncing {
  std::string text;
  friend bool operator==(const StartSyncing&, const StartSyncing&) = default;
};

// NodeRequest, variants in wire order: "Handshake", "Transaction", "StartSyncing", "OutNode"
// (an `Outnode` payload), "SyncMessage" (a `VSync` payload).
using NodeRequest =
    std::variant<HandshakeRequest, chain::Transaction, StartSyncing, Outnode, VSync>;

// The variant names as they appear on the wire.
std::string_view gossip_variant_name(const GossipMessage& message);
std::string_view request_variant_name(const NodeRequest& request);

// Writers: compact JSON. The returned buffers start at 128 bytes of capacity.
std::string write_gossip_message_json(const GossipMessage& message);
std::string write_node_request_json(const NodeRequest& request);
// The JSON of a record on its own (a relay's answer, tests, and other writers that embed one).
void write_outnode_json(const Outnode& record, std::string& out);
void write_validator_req_json(const ValidatorReq& record, std::string& out);
void write_relay_sync_json(const RelaySync& record, std::string& out);
void write_vsync_json(const VSync& record, std::string& out);
void write_handshake_json(const Handshake& record, std::string& out);

// Readers of a whole text. The error's text is the decoder's message with its place.
Result<GossipMessage> gossip_message_from_json(std::string_view text);
Result<NodeRequest> request_from_json(std::string_view text);
Result<Handshake> read_handshake_json(std::string_view text);

// The convenience the handshake sends: {"Handshake":"handshake"}.
inline NodeRequest handshake_request() { return HandshakeRequest{"handshake"}; }

}  // namespace qv::wire
