#include "consensus/node_state.h"

#include <gtest/gtest.h>

namespace qv::consensus {
namespace {

TEST(NodeState, AFreshRunStartsEmptyWithAPendingWindowAtTheStartTime) {
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1704445387}};
  const chain::Relay relay{std::nullopt, "wallet", "/ip4/127.0.0.1/tcp/4001"};
  const NodeState state = make_node_state(relay, now);
  EXPECT_EQ(state.connected_relay, relay);
  EXPECT_TRUE(state.mempool.empty());
  EXPECT_TRUE(state.pending_blocks.empty());
  EXPECT_TRUE(state.last_blocks.empty());
  EXPECT_EQ(state.turn, Turn{});
  EXPECT_FALSE(state.leader.current_leader.has_value());
  EXPECT_EQ(state.leader.window_secs, 0u);
  EXPECT_EQ(state.leader.deadline, now);
  EXPECT_TRUE(state.leader.window_pending);
  EXPECT_FALSE(state.sync_request_sent);
  EXPECT_TRUE(state.sync_announcement_pending);
  EXPECT_FALSE(state.awaiting_first_block);
  EXPECT_FALSE(state.synced);
}

// The pending blocks stop at their count and at their bytes, whichever comes first, and keep the
// blocks they took; emptying them frees both.
TEST(NodeState, PendingBlocksStopAtTheirBoundsInCountAndBytes) {
  struct Case {
    const char* name;
    std::size_t hash_size;
  };
  for (const Case& c : {Case{"small blocks", 64}, Case{"large blocks", 100'000}}) {
    SCOPED_TRACE(c.name);
    NodeState state = make_node_state({}, {});
    chain::Block block;
    block.header.hash = std::string(c.hash_size, 'a');
    std::size_t kept = 0;
    for (int number = 1; number <= 2'000; ++number) {
      block.header.number = number;
      if (!keep_pending_block(state, block)) break;
      ++kept;
    }
    ASSERT_EQ(state.pending_blocks.size(), kept);
    EXPECT_LE(kept, kMaxPendingBlocks);
    EXPECT_LE(state.pending_block_bytes, kMaxPendingBlockBytes);
    if (c.hash_size == 64) {
      EXPECT_EQ(kept, kMaxPendingBlocks);
    } else {
      EXPECT_GT(state.pending_block_bytes + 2 * c.hash_size, kMaxPendingBlockBytes);
    }
    EXPECT_EQ(state.pending_blocks.back().header.number, static_cast<std::int64_t>(kept));
    block.header.number = 5'000;
    EXPECT_FALSE(keep_pending_block(state, block));
    EXPECT_EQ(state.pending_blocks.size(), kept);

    clear_pending_blocks(state);
    EXPECT_TRUE(state.pending_blocks.empty());
    EXPECT_EQ(state.pending_block_bytes, 0u);
    EXPECT_TRUE(keep_pending_block(state, block));
  }
}

}  // namespace
}  // namespace qv::consensus
