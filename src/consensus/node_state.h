// The node's working memory for one run of the event loop: the mempool, the blocks that wait for
// the synchronisation, whose turn it is, who leads and until when, and where the joining stands.
// Nothing of it is stored; a restart of the node task starts from a fresh state.
//
// The event loop owns one NodeState and lends its fields by reference to the step handling the
// current swarm event (connection steps, handshake and answer, the gossip handler and, through
// it, block making, validation and the election). Only the node task touches it, one step at a
// time, so nothing here is locked or atomic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "chain/records.h"
#include "consensus/turn.h"

namespace qv::consensus {

// Pending transactions in arrival order.
using Mempool = std::vector<chain::Transaction>;
// Blocks received before the node held the chain, applied after the snapshot.
using PendingBlocks = std::vector<chain::Block>;

// Bounds of the pending blocks, in blocks and in the bytes of their JSON text: a peer that floods
// a joining node can't make it hold more. A synchronisation brings far fewer.
inline constexpr std::size_t kMaxPendingBlocks = 1'000;
inline constexpr std::size_t kMaxPendingBlockBytes = 16 * 1024 * 1024;

// How much unsigned gossip may make the node hold. Transfers beyond the mempool's bounds are
// refused before admission, so no sender is debited for them; membership messages that would add
// a document to a full `validators` or `relays` collection are dropped, and a validator taken out
// while `outnodes` is full leaves the set without a document there. The defaults lie far above
// what a network of this kind holds; tests make them small.
struct GossipBounds {
  std::size_t mempool_transactions = 10'000;
  std::size_t mempool_bytes = 32 * 1024 * 1024;  // as counted by mempool_bytes()
  std::size_t validators = 10'000;
  std::size_t outnodes = 10'000;
  std::size_t relays = 10'000;
};

// Which bound is being hit right now, so that each is logged once when it is reached and not for
// every message it turns away; a bound is armed again once there is room under it.
struct GossipOverflow {
  bool mempool = false;
  bool validators = false;
  bool outnodes = false;
  bool relays = false;
};

// Who leads, and by when that leader is to deliver a block.
struct LeaderState {
  std::optional<chain::PeerId> current_leader;
  std::uint64_t window_secs = 0;
  std::chrono::system_clock::time_point deadline;
  bool window_pending = true;  // a leader is announced whose window has not started yet
};

struct NodeState {
  chain::Relay connected_relay;
  Mempool mempool;
  PendingBlocks pending_blocks;
  std::vector<chain::Block> last_blocks;  // at most one: the newest stored block
  Turn turn;
  LeaderState leader;
  bool sync_request_sent = false;
  bool sync_announcement_pending = true;
  bool awaiting_first_block = false;
  bool synced = false;
  // The JSON bytes of the pending blocks, and whether one was dropped for the bounds this run.
  std::size_t pending_block_bytes = 0;
  bool pending_blocks_overflowed = false;
  GossipBounds bounds;
  GossipOverflow overflow;
};

// The state at the start of an event-loop run: the relay found in `relay`, an empty mempool, no
// leader, a deadline of `now` with a pending window, and the joining flags at their start values.
NodeState make_node_state(chain::Relay connected_relay, std::chrono::system_clock::time_point now);

// What one pending transaction holds in memory: the record and the texts it owns. A peer chooses
// the length of the texts (`date` is not covered by the hash), hence the byte bound.
std::size_t transaction_bytes(const chain::Transaction& transaction);
// The sum of transaction_bytes over the mempool.
std::size_t mempool_bytes(const Mempool& mempool);

// Appends the block to the pending blocks when it fits their bounds; false when it was dropped.
bool keep_pending_block(NodeState& state, chain::Block block);
// Empties the pending blocks (their byte count with them).
void clear_pending_blocks(NodeState& state);

}  // namespace qv::consensus
