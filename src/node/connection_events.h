// The connection steps of the event loop: what the node does when a connection to a peer is
// established or closed and when an outgoing dial fails. They keep the collections `relay`
// (relays in use) and `relays` (relays known) in step with the connections; the first
// connection of a run to the dialled relay (outbound, to the peer id of its address) gets the
// handshake.
//
// The event loop calls them on the node task with the event's peer. Each gives back nothing to go
// on, or the LoopStop that ends the loop with its reason and reporting. Database failures are
// logged and gone on from, except in the first-connection step, whose failure ends the loop.
#pragma once

#include <optional>
#include <string_view>

#include "chain/records.h"
#include "node/loop_stop.h"
#include "node/node_context.h"

namespace qv::node {

inline constexpr std::string_view kRelaysInUseCollection = "relay";
inline constexpr std::string_view kKnownRelaysCollection = "relays";

inline constexpr std::string_view kUpdatingRelayFailed = "Updating relay error-(events/relay 48)";
inline constexpr std::string_view kFindingConnectedRelayFailed =
    "Error while finding connected relay-(events/relay 45)";
inline constexpr std::string_view kQueryingRelaysFailed = "Error querying relays collection";
inline constexpr std::string_view kNoRelayForPeer =
    "No relay found with the specified peerid in its address";
inline constexpr std::string_view kRelayDocumentUnreadable = "Failed to deserialize relay document";
inline constexpr std::string_view kDeletingRelayFailed =
    "Failed to delete relay from relays collection";
inline constexpr std::string_view kInsertingRelayFailed =
    "Failed to insert relay into relay collection";
// The start of the line logged when a `relay` document can't be deleted; the database's text
// follows.
inline constexpr std::string_view kRemovingRelayFailed = "Failed to remove relay from collection: ";
inline constexpr std::string_view kConnectionLost = "Your connection is lost, please try again.";
inline constexpr std::string_view kNoRelaysRemaining =
    "No relays remaining, breaking connection loop";
inline constexpr std::string_view kDialingFailedReason =
    "This may occur if relay that you want to connect is not running or not connected to the "
    "network. try again later.";

// Emits "relay" and "peerid", then records the first connection of the run (and sends the
// handshake) or moves a known relay from `relays` to `relay`. Until the handshake is sent, only
// the connection this node dialled to the relay in use counts: others change nothing.
std::optional<LoopStop> on_connection_established(const chain::PeerId& peer, bool outbound,
                                                  NodeContext& context);

// Forgets the peer's `relay` document and reports how many remain; ends the loop at none.
std::optional<LoopStop> on_connection_closed(const chain::PeerId& peer, NodeContext& context);

// Forgets the `relay` document of a failed dial; ends the loop, and only then reports, at none
// left. Until the handshake is sent, a failure of the dial to the relay in use is recognised by
// its address or by the relay's peer id (the record's, or the one its address names) and forgets
// that record by its address, since the record may hold no peer id yet; the report then names the
// relay's peer, or its address when it has none. Any other failure forgets the document of the
// peer it names; one that names no peer changes nothing.
std::optional<LoopStop> on_dial_failure(const std::optional<chain::PeerId>& peer,
                                        std::string_view address, NodeContext& context);
// A failed dial known by its peer alone.
std::optional<LoopStop> on_dial_failure(const chain::PeerId& peer, NodeContext& context);

// The dial of the relay in use has neither connected nor failed in its time: it counts as failed.
// When its record can't be deleted, the loop ends with the text that failure is logged with
// (kRemovingRelayFailed and the database's text), with no further report.
std::optional<LoopStop> on_relay_dial_timed_out(NodeContext& context);

}  // namespace qv::node
