// A user's transaction as it arrives on the gossip topic: admission with a pending receipt into
// the mempool, the "balance" and "mempool" events, and the block-making trigger, where a leader
// makes its block once two transactions wait, a pending leader window starts, or a leader that
// let its window pass is replaced by an election.
//
// The mempool is bounded in transactions and bytes (NodeState::bounds): a transfer that does not
// fit is refused before admission, so its sender is not debited and nothing admitted is dropped.
//
// Called by the gossip handler on the node task, with the node state it was lent. Gives success
// or the first error of the operations it awaits; what was done before that stays done.
#pragma once

#include <string_view>

#include "chain/records.h"
#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/world.h"

namespace qv::consensus {

// The refusal logged for a gossiped payout: only a block's coinbase pays from "Coinbase".
inline constexpr std::string_view kCoinbaseFromGossip =
    "Transaction is incorrect.(coinbase sender!)";
// The start of the line logged when the mempool's bounds (NodeState::bounds) turn transfers away.
inline constexpr std::string_view kMempoolFull = "Mempool is full";
inline constexpr std::string_view kLeaderTimedOut =
    "Leader timed out - triggering new election**********>>";

Status handle_gossip_transaction(const chain::Transaction& transaction, World& world,
                                 const NodeIdentity& identity, NodeState& state);

// With two or more transactions waiting: make the block when this node leads, else start a
// pending window, else replace a leader whose deadline has passed.
Status block_making_trigger(World& world, const NodeIdentity& identity, NodeState& state);

}  // namespace qv::consensus
