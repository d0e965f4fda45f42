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
};

// The state at the start of an event-loop run: the relay found in `relay`, an empty mempool, no
// leader, a deadline of `now` with a pending window, and the joining flags at their start values.
NodeState make_node_state(chain::Relay connected_relay, std::chrono::system_clock::time_point now);

}  // namespace qv::consensus
