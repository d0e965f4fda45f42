// The fresh node state of one event-loop run, and the bounded pending blocks.
#include "consensus/node_state.h"

#include <utility>

#include "chain/json_writer.h"

namespace qv::consensus {

// The deadline starts at now. With LeaderState's `window_pending` true, block_making_trigger does
// not test the deadline until a window is started.
NodeState make_node_state(chain::Relay connected_relay, std::chrono::system_clock::time_point now) {
  NodeState state;
  state.connected_relay = std::move(connected_relay);
  state.leader.deadline = now;
  return state;
}

std::size_t transaction_bytes(const chain::Transaction& transaction) {
  // For example, a 64-byte hash, a 40-byte sender and a 24-byte date add 128 bytes to
  // sizeof(Transaction).
  return sizeof(chain::Transaction) + transaction.hash.size() + transaction.data.from.size() +
         transaction.date.size();
}

std::size_t mempool_bytes(const Mempool& mempool) {
  std::size_t total = 0;
  for (const chain::Transaction& entry : mempool) total += transaction_bytes(entry);
  return total;
}

bool keep_pending_block(NodeState& state, chain::Block block) {
  // The size is measured by writing the whole block as JSON, so each kept block is serialised once
  // here.
  const std::size_t size = chain::write_block_json(block).size();
  // Both bounds are tested before the append. A block that would pass the byte bound is dropped
  // even while fewer than 1,000 are held.
  if (state.pending_blocks.size() >= kMaxPendingBlocks ||
      state.pending_block_bytes + size > kMaxPendingBlockBytes) {
    return false;
  }
  state.pending_blocks.push_back(std::move(block));
  state.pending_block_bytes += size;
  return true;
}

void clear_pending_blocks(NodeState& state) {
  state.pending_blocks.clear();
  // shrink_to_fit also gives back the vector's capacity, not only its elements.
  state.pending_blocks.shrink_to_fit();
  state.pending_block_bytes = 0;
}

}  // namespace qv::consensus
