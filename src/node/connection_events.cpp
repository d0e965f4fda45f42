// Connection steps and the bookkeeping of the relay collections.
#include "node/connection_events.h"

#include <cstdint>
#include <string>

#include "chain/bson_reader.h"
#include "consensus/documents.h"
#include "consensus/relay_upkeep.h"
#include "node/joining.h"
#include "node/swarm_network.h"
#include "p2p/multiaddr.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

// {"addr": {"$regex": the peer's text, matched literally}}.
store::Document address_holds_filter(std::string_view peer_text) {
  const std::string pattern = store::escape_regex(peer_text);
  store::Document filter;
  bson_t regex;
  bson_append_document_begin(filter.mutable_bson(), "addr", 4, &regex);
  bson_append_utf8(&regex, "$regex", 6, pattern.data(), static_cast<int>(pattern.size()));
  bson_append_document_end(filter.mutable_bson(), &regex);
  return filter;
}

Status record_first_connection(const std::string& peer_text, NodeContext& context) {
  const store::Collection in_use = context.world.database.collection(kRelaysInUseCollection);
  store::Document filter = consensus::text_filter("wallet", context.state.connected_relay.wallet);
  store::Document update;
  bson_t set;
  bson_append_document_begin(update.mutable_bson(), "$set", 4, &set);
  bson_append_utf8(&set, "peerid", 6, peer_text.data(), static_cast<int>(peer_text.size()));
  bson_append_document_end(update.mutable_bson(), &set);
  if (!in_use.update_one(filter, update).ok()) return Error{std::string(kUpdatingRelayFailed)};

  Result<std::optional<store::Document>> found = in_use.find_one(store::Document());
  if (!found.ok() || !*found || !chain::read_relay_bson(*(*found)->bson()).ok()) {
    return Error{std::string(kFindingConnectedRelayFailed)};
  }
  return {};
}

// Whether the connection is the one to the relay this run dialled: a connection we opened, to
// the peer id the relay's address names (and the one the record holds, when it holds one). Any
// other peer, inbound ones above all, must not become the relay in use by connecting first. An
// address that names no peer id can only be matched by direction.
bool is_dialled_relay(const chain::PeerId& peer, bool outbound, const chain::Relay& relay) {
  if (!outbound) return false;
  if (relay.peerid && *relay.peerid != peer) return false;
  Result<p2p::Multiaddr> address = p2p::Multiaddr::parse(relay.addr);
  if (!address.ok()) return false;
  const std::optional<p2p::PeerId> named = address->peer_id();
  if (!named) return true;
  Result<chain::PeerId> named_peer = to_chain_peer_id(*named);
  return named_peer.ok() && *named_peer == peer;
}

std::optional<LoopStop> first_connection(const chain::PeerId& peer, const std::string& peer_text,
                                         NodeContext& context) {
  consensus::NodeState& state = context.state;
  if (!state.connected_relay.peerid) state.connected_relay.peerid = peer;
  Status recorded = record_first_connection(peer_text, context);
  if (!recorded.ok()) {
    return LoopStop{.reason = recorded.error(),
                    .log_line = recorded.error(),
                    .status_event = std::nullopt,
                    .error_event = true,
                    .disconnect_relay = true};
  }
  context.network.add_explicit_peer(peer);
  context.world.log.write_log(std::string("sync_request_sent: ") +
                              (state.sync_request_sent ? "true" : "false"));
  send_handshake(context);
  return std::nullopt;
}

Status move_relay_into_use(const chain::PeerId& peer, const std::string& peer_text,
                           NodeContext& context) {
  const store::Collection known = context.world.database.collection(kKnownRelaysCollection);
  const store::Document filter = address_holds_filter(peer_text);
  Result<std::optional<store::Document>> found = known.find_one(filter);
  if (!found.ok()) return Error{std::string(kQueryingRelaysFailed)};
  if (!*found) return Error{std::string(kNoRelayForPeer)};
  Result<chain::Relay> relay = chain::read_relay_bson(*(*found)->bson());
  if (!relay.ok()) return Error{std::string(kRelayDocumentUnreadable)};

  if (!known.delete_one(filter).ok()) return Error{std::string(kDeletingRelayFailed)};
  const chain::Relay now_in_use{peer, relay->wallet, relay->addr};
  const store::Document document = consensus::to_store(wire::relay_to_document(now_in_use));
  if (!context.world.database.collection(kRelaysInUseCollection).insert_one(document).ok()) {
    return Error{std::string(kInsertingRelayFailed)};
  }
  return {};
}

void relay_switch(const chain::PeerId& peer, const std::string& peer_text, NodeContext& context) {
  consensus::World& world = context.world;
  Status moved = move_relay_into_use(peer, peer_text, context);
  if (!moved.ok()) {
    world.log.write_log("Failed to insert relay: " + moved.error());
    return;
  }
  Status topped_up = consensus::count_relays(world);
  if (!topped_up.ok()) world.log.write_log("Failed to dial relay: " + topped_up.error());
  consensus::emit_text(world, "status", "connection stablished with: " + peer_text);
  context.network.add_explicit_peer(peer);
}

// What forget_relay did: how many documents of `relay` remain (none when the count failed), and
// the line logged when the delete failed.
struct ForgottenRelay {
  std::uint64_t remaining = 0;
  std::optional<std::string> delete_failure;
};

// Deletes one document of `relay` that matches the filter and counts the rest; a count that fails
// counts as none.
ForgottenRelay forget_relay(const store::Document& filter, NodeContext& context) {
  consensus::World& world = context.world;
  const store::Collection in_use = world.database.collection(kRelaysInUseCollection);
  ForgottenRelay forgotten;
  Result<std::uint64_t> deleted = in_use.delete_one(filter);
  if (!deleted.ok()) {
    forgotten.delete_failure = std::string(kRemovingRelayFailed) + deleted.error();
    world.log.write_log(*forgotten.delete_failure);
  }
  Result<std::uint64_t> remaining = in_use.count(store::Document());
  if (!remaining.ok()) {
    world.log.write_log("Failed to count relays: " + remaining.error());
    return forgotten;
  }
  forgotten.remaining = *remaining;
  return forgotten;
}

// The failure step once the failed relay's document is gone: silent while relays remain.
std::optional<LoopStop> dial_failed(std::uint64_t remaining, const std::string& name) {
  if (remaining != 0) return std::nullopt;
  const std::string report = "Dialing failed with:" + name;
  return LoopStop{.reason = std::string(kDialingFailedReason),
                  .log_line = report,
                  .status_event = report,
                  .error_event = false,
                  .disconnect_relay = false};
}

// The peer id an address names in its /p2p/ part, if any.
std::optional<chain::PeerId> peer_named_by(const p2p::Multiaddr& address) {
  const std::optional<p2p::PeerId> named = address.peer_id();
  if (!named) return std::nullopt;
  Result<chain::PeerId> peer = to_chain_peer_id(*named);
  if (!peer.ok()) return std::nullopt;
  return *peer;
}

// Whether the failed dial is the one to the relay in use, before the handshake has been sent to it.
bool is_dial_of_relay_in_use(const std::optional<chain::PeerId>& peer, std::string_view address,
                             const NodeContext& context) {
  if (context.state.sync_request_sent) return false;
  const chain::Relay& relay = context.state.connected_relay;
  Result<p2p::Multiaddr> dialled = p2p::Multiaddr::parse(relay.addr);
  if (!dialled.ok()) return false;
  if (!address.empty()) {
    Result<p2p::Multiaddr> failed = p2p::Multiaddr::parse(address);
    if (failed.ok() && failed->to_string() == dialled->to_string()) return true;
  }
  if (!peer) return false;
  if (relay.peerid) return *relay.peerid == *peer;
  return peer_named_by(*dialled) == peer;
}

// The relay in use could not be reached: its record goes by its address. After the dial's
// deadline a record that stays would count the dial as failed again on every turn of the loop,
// which no longer waits for anything: the loop ends with the failed delete's text instead.
std::optional<LoopStop> relay_in_use_unreachable(const std::optional<chain::PeerId>& peer,
                                                 bool timed_out, NodeContext& context) {
  const chain::Relay& relay = context.state.connected_relay;
  const ForgottenRelay forgotten =
      forget_relay(consensus::text_filter("addr", relay.addr), context);
  const std::uint64_t remaining = forgotten.remaining;
  if (timed_out && remaining != 0 && forgotten.delete_failure) {
    return LoopStop{.reason = *forgotten.delete_failure,
                    .log_line = std::nullopt,
                    .status_event = std::nullopt,
                    .error_event = false,
                    .disconnect_relay = false};
  }
  std::optional<chain::PeerId> name = peer ? peer : relay.peerid;
  if (!name) {
    if (Result<p2p::Multiaddr> dialled = p2p::Multiaddr::parse(relay.addr); dialled.ok()) {
      name = peer_named_by(*dialled);
    }
  }
  return dial_failed(remaining, name ? name->to_text() : relay.addr);
}

}  // namespace

std::optional<LoopStop> on_connection_established(const chain::PeerId& peer, bool outbound,
                                                  NodeContext& context) {
  if (!context.state.sync_request_sent &&
      !is_dialled_relay(peer, outbound, context.state.connected_relay)) {
    return std::nullopt;
  }
  const std::string peer_text = peer.to_text();
  consensus::emit_text(context.world, "relay", peer_text);
  consensus::emit_text(context.world, "peerid", context.identity.peer_id.to_text());
  if (!context.state.sync_request_sent) return first_connection(peer, peer_text, context);
  relay_switch(peer, peer_text, context);
  return std::nullopt;
}

std::optional<LoopStop> on_connection_closed(const chain::PeerId& peer, NodeContext& context) {
  const std::string peer_text = peer.to_text();
  const std::uint64_t remaining =
      forget_relay(consensus::text_filter("peerid", peer_text), context).remaining;
  const std::string report = "Connection closed with peer: " + peer_text +
                             ". Relays remaining: " + std::to_string(remaining);
  context.world.log.write_log(report);
  consensus::emit_text(context.world, "status", report);
  if (remaining != 0) return std::nullopt;
  return LoopStop{.reason = std::string(kConnectionLost),
                  .log_line = std::string(kNoRelaysRemaining),
                  .status_event = std::nullopt,
                  .error_event = false,
                  .disconnect_relay = false};
}

std::optional<LoopStop> on_dial_failure(const std::optional<chain::PeerId>& peer,
                                        std::string_view address, NodeContext& context) {
  if (is_dial_of_relay_in_use(peer, address, context)) {
    return relay_in_use_unreachable(peer, false, context);
  }
  if (!peer) return std::nullopt;
  const std::string peer_text = peer->to_text();
  return dial_failed(forget_relay(consensus::text_filter("peerid", peer_text), context).remaining,
                     peer_text);
}

std::optional<LoopStop> on_dial_failure(const chain::PeerId& peer, NodeContext& context) {
  return on_dial_failure(std::optional<chain::PeerId>(peer), {}, context);
}

std::optional<LoopStop> on_relay_dial_timed_out(NodeContext& context) {
  return relay_in_use_unreachable(std::nullopt, true, context);
}

}  // namespace qv::node
