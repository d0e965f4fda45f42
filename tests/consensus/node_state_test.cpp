/*
 * Checks that make_node_state keeps the given relay and starts every other part of the node state
 * empty, unsynced and with its sync announcement pending.
 */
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
  // The leader window starts with length zero and no leader, with its deadline at the start time
  // itself and marked pending.
  EXPECT_EQ(state.leader.deadline, now);
  EXPECT_TRUE(state.leader.window_pending);
  EXPECT_FALSE(state.sync_request_sent);
  EXPECT_TRUE(state.sync_announcement_pending);
  EXPECT_FALSE(state.awaiting_first_block);
  EXPECT_FALSE(state.synced);
}

}  // namespace
}  // namespace qv::consensus
