// News about the network's members on the gossip topic: a validator leaving (`Outnode`), a
// validator that has synchronised (`SyncMessage`) and a relay announcing itself (`RelaySync`).
// They are handled whether or not the node holds the chain.
//
// These messages carry no signature, and the network's nodes and relays send them as they are, so
// any peer on the topic can take a validator out or add one; the node follows the network here.
// For the same reason what they add is bounded (NodeState::bounds): a message that would add a
// document to a full `validators` or `relays` collection is dropped, and an `Outnode` beyond the
// bound of `outnodes` still takes the validator out but records nothing there. The first drop at
// each bound is logged. Called by the gossip handler on the node task.
#pragma once

#include <string_view>

#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/world.h"
#include "wire/messages.h"

namespace qv::consensus {

// The start of the line logged when a collection's bound turns membership messages away.
inline constexpr std::string_view kCollectionFull = "Too many documents in ";

// Whether `collection` may take one more document that a gossip message adds. When it holds
// `bound` documents the message is to be dropped; the first drop since the collection was last
// under its bound is logged (`overflowed` remembers it). A count that fails says nothing about the
// size, and the message goes on as before.
bool has_room_for_gossip(std::string_view collection, std::size_t bound, bool& overflowed,
                         World& world);

// Never fails.
Status handle_outnode(const wire::Outnode& message, World& world, NodeState& state);
// insert_synced_validators' result.
Status handle_sync_message(const wire::VSync& message, World& world, NodeState& state);
// "Error checking for existing relay", "Failed to insert relay to relays collection", or the
// result of count_relays.
Status handle_relay_sync(const wire::RelaySync& message, World& world, NodeState& state);

}  // namespace qv::consensus
