// What happens to a block once it exists: make_block, the leader's sequence from the mempool to a
// published block; apply_block_transactions, which credits a block's payouts and recipients;
// insert_block, which stores it in `Blocks`; publish_block, which moves the waiting counts, elects
// the next leader and gossips the block message.
//
// Callers: the event loop and the gossip handler (make_block), block validation and the gossip
// handler (insert_block, apply_block_transactions), the joining of the first node
// (publish_block). All run on the node task, which lends the mempool, the leader state and the
// turn for the call. None of them logs; each gives its failure text to its caller.
#pragma once

#include <string>
#include <string_view>

#include "chain/records.h"
#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/turn.h"
#include "consensus/world.h"

namespace qv::consensus {

// The most transactions one block takes from the mempool.
inline constexpr std::size_t kMaxBlockTransactions = 100;
inline constexpr std::string_view kInsertBlockFailed =
    "Error during insertion of block-(generation/block/block 249)";
inline constexpr std::string_view kPublishFailed =
    "Error while publishing block message to the network";

// The JSON array of the mempool's transactions, the payload of the "mempool" event.
std::string mempool_json(const Mempool& mempool);

// The block's own copy, independent of the original in every field.
inline chain::Block clone_block(const chain::Block& block) { return block; }

Status insert_block(const chain::Block& block, const store::Database& database);

// Coinbase relay fee, reward and validator fee, each only when check_transaction admits it; then
// every body transaction's recipient. The first failure stops, what was credited stays.
Status apply_block_transactions(const chain::Block& block, const store::Database& database);

Status publish_block(chain::Block block, World& world, LeaderState& leader_state, Turn& turn,
                     const Mempool& mempool, const chain::PeerId& own_peer_id);

// Takes the first (up to 100) mempool entries, each hash once, and removes every entry with those
// hashes; generates, applies and publishes the block, then emits "balance". When generation fails
// before the block is stored, the taken transactions go back to the front of the mempool, in
// order; once it is stored they stay out, whatever fails after.
Status make_block(World& world, const NodeIdentity& identity, Mempool& mempool,
                  const chain::Relay& relay, LeaderState& leader_state, Turn& turn);

}  // namespace qv::consensus
