/*
 * Checks leader election against a node whose store holds one generated block, whose hash seeds
 * the tie-break. choose_leader takes the validators with the smallest waiting number. A single
 * such candidate wins outright, and several are ordered by the SHA-256 hex of the newest block
 * hash joined with the peer id text. No candidate, or a minimum the aggregation cannot use, makes
 * the node its own leader. Each store step that can fail returns its own error text, and
 * announce_leader records the leader and either starts its time window or leaves it pending.
 */
#include "consensus/election.h"

#include <gtest/gtest.h>

#include "chain/crypto.h"
#include "consensus/block_generation.h"
#include "consensus/leader_window.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"

namespace qv::consensus {
namespace {

using testing::test_peer_id;
using testing::test_wallet;
using testing::TestNode;

class Election : public ::testing::Test {
 protected:
  // generate_block needs the connected relay, so the relay is set first; the block's hash becomes
  // the seed that tie-break keys are built from.
  void SetUp() override {
    node.use_relay(9, test_wallet(9));
    Result<chain::Block> first =
        generate_block({}, node.world, node.identity, node.state.connected_relay);
    ASSERT_TRUE(first.ok());
    newest_hash = first->header.hash;
  }
  // Passes the node's own leader and turn state, so each test can read the outcome straight from
  // node.state afterwards.
  Result<chain::PeerId> choose(bool start_window = false) {
    return choose_leader(node.world, node.state.leader, node.identity.peer_id, node.state.turn,
                         start_window);
  }
  TestNode node;
  std::string newest_hash;
};

TEST_F(Election, SmallestWaitingCountThenSmallestHashOfBlockHashAndPeerId) {
  const chain::PeerId a = test_peer_id(11), b = test_peer_id(12), c = test_peer_id(13),
                      d = test_peer_id(14);
  node.add_validator(a, test_wallet(11).key, 7);
  node.add_validator(b, test_wallet(12).key, 5);
  node.add_validator(c, test_wallet(13).key, 5);
  node.add_validator(d, test_wallet(14).key, 9);
  // b and c share the minimum of 5, so a (7) and d (9) never compete; the winner is whichever of
  // the two has the lexically smaller hex digest, computed here as the election does.
  const chain::PeerId expected =
      chain::sha256_hex(newest_hash + b.to_text()) < chain::sha256_hex(newest_hash + c.to_text())
          ? b
          : c;
  Result<chain::PeerId> chosen = choose();
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, expected);
  EXPECT_EQ(node.state.leader.current_leader, expected);
  EXPECT_TRUE(node.log.has("Multiple eligible validators found, using deterministic selection"));
  EXPECT_TRUE(node.log.has("Selected leader with PeerId: " + expected.to_text() +
                           " and waiting number: 5"));
  // The status event is emitted before any store read, so it always comes first.
  EXPECT_EQ(node.events.events.front(), (testing::Event{"status", "\"Choosing leader...\""}));
  EXPECT_EQ(node.events.named("leader").back().payload, "\"" + expected.to_text() + "\"");
}

TEST(ElectionOrder, DoesNotDependOnTheStoredOrderButOnTheSeed) {
  const std::vector<chain::PeerId> peers = {test_peer_id(1), test_peer_id(2), test_peer_id(3)};
  const std::vector<chain::PeerId> reversed(peers.rbegin(), peers.rend());
  EXPECT_EQ(election_order("seed", peers), election_order("seed", reversed));
  EXPECT_EQ(election_key("ab", peers[0]), chain::sha256_hex("ab" + peers[0].to_text()));
  bool changed = false;
  // Tries the seeds "0" to "19" until one puts a different peer first, showing that the seed, not
  // the input order, decides the order.
  for (int i = 0; i < 20 && !changed; ++i) {
    changed =
        election_order(std::to_string(i), peers).front() != election_order("seed", peers).front();
  }
  EXPECT_TRUE(changed);
}

TEST_F(Election, ASingleCandidateWinsWithoutKeys) {
  // -3 is the sole minimum, so one candidate is eligible and no election keys are computed;
  // negative waiting numbers are accepted.
  node.add_validator(test_peer_id(11), test_wallet(11).key, -3);
  node.add_validator(test_peer_id(12), test_wallet(12).key, 4);
  EXPECT_EQ(*choose(), test_peer_id(11));
  EXPECT_TRUE(node.log.has("Single eligible validator found as leader: " +
                           test_peer_id(11).to_text() + " with waiting number: -3"));
}

TEST_F(Election, AnEmptySetOrAnUnusableMinimumMakesTheNodeItsOwnLeader) {
  // Even with start_window set, a self-elected node leaves its window pending and emits no counter
  // event.
  EXPECT_EQ(*choose(true), node.identity.peer_id);
  EXPECT_TRUE(node.state.turn.shift);
  EXPECT_TRUE(node.state.leader.window_pending);  // its own window is not started
  EXPECT_TRUE(node.events.named("counter").empty());

  // Inserted as raw JSON, not through add_validator, so waiting is stored in a form the minimum
  // aggregation rejects; the node then falls back to itself and logs a warning.
  Result<store::Document> int32_waiting = store::Document::from_json(
      R"({"peerid": ")" + test_peer_id(11).to_text() + R"(", "wallet": ")" +
      test_wallet(11).text() + R"(", "waiting": 5, "ip": "", "join_date": ""})");
  ASSERT_TRUE(node.raw.collection(kValidatorsCollection).insert_one(*int32_waiting).ok());
  // Reset before the second election, so the second call starts from the initial turn value.
  node.state.turn.shift = false;
  EXPECT_EQ(*choose(), node.identity.peer_id);
  EXPECT_TRUE(node.log.has("Warning: Could not get valid minWaiting value from aggregation"));
}

TEST_F(Election, FailuresGiveTheirTexts) {
  node.add_validator(test_peer_id(11), test_wallet(11).key, 1);
  struct Case {
    std::function<void(store::FaultInjector&)> fault;
    std::string text;
  };
  const Case cases[] = {
      {[](store::FaultInjector& f) { f.fail(store::Operation::aggregate, "validators"); },
       "Failed to execute aggregation pipeline"},
      {[](store::FaultInjector& f) { f.fail_cursor(store::Operation::aggregate, "validators", 1); },
       "Failed to read aggregation result"},
      {[](store::FaultInjector& f) { f.fail(store::Operation::find, "validators"); },
       "Error querying validators with minimum waiting for leader selection"},
      {[](store::FaultInjector& f) { f.fail_cursor(store::Operation::find, "validators", 1); },
       "No leader could be chosen"},
      {[](store::FaultInjector& f) { f.fail(store::Operation::find, "Blocks"); },
       "Failed to query blocks collection"},
  };
  for (const Case& c : cases) {
    // Faults and events are reset for every case, so each error comes from one armed fault and the
    // final check sees only the last case's events.
    node.faults->clear();
    c.fault(*node.faults);
    node.events.events.clear();
    Result<chain::PeerId> chosen = choose();
    ASSERT_FALSE(chosen.ok()) << c.text;
    EXPECT_EQ(chosen.error(), c.text);
  }
  EXPECT_EQ(node.events.named("status").back().payload,
            "\"Choosing leader...\"");  // the last case fails before any candidate is read
}

TEST_F(Election, AnnouncingAnotherLeaderStartsItsWindowWhenAsked) {
  const chain::PeerId other = test_peer_id(11);
  // With start_window true, the window is started at once: 101 seconds past the fake clock, with
  // counter and status events after the leader, patience and turn events.
  announce_leader(node.state.leader, other, node.identity.peer_id, "0a1f", true, node.state.turn,
                  node.world);
  EXPECT_EQ(node.state.leader.window_secs, 101u);
  EXPECT_FALSE(node.state.leader.window_pending);
  EXPECT_EQ(node.state.leader.deadline, node.clock.now() + std::chrono::seconds(101));
  const std::vector<std::string> names = node.events.names();
  EXPECT_EQ(names, (std::vector<std::string>{"leader", "patience", "turn", "status", "counter",
                                             "status"}));
  EXPECT_EQ(node.events.named("counter")[0].payload, "101");
  EXPECT_EQ(node.events.named("patience")[0].payload, "\"Waiting for first turn\"");
  EXPECT_TRUE(node.log.has("leader add time: 101"));
  // The logged time-out is the fake clock's start plus the 101-second window, written in UTC.
  EXPECT_TRUE(node.log.has("leader time out: 2024-01-05T09:04:48Z===>"));

  // A later announcement without start_window only marks the window pending again; the length and
  // deadline of the earlier window are kept.
  announce_leader(node.state.leader, other, node.identity.peer_id, "", false, node.state.turn,
                  node.world);
  EXPECT_TRUE(node.state.leader.window_pending);
  EXPECT_EQ(node.state.leader.window_secs, 101u);  // the old window stays until the next start
}

}  // namespace
}  // namespace qv::consensus
