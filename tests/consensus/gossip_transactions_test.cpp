/*
 * Drives transaction gossip through handle_gossip_message, the entry the event loop feeds raw
 * bytes to, and checks what each delivery leaves in the mempool, receipts, outnodes, published
 * blocks, events and log. Each node starts with a connected relay, one generated block whose
 * reward is the only receipt, a sender funded with 10, and the synced flag set, so that a transfer
 * reaches admission. Cases cover the unsynced drop, admission with a pending receipt, refusal of
 * repeats, of a Coinbase sender and beyond mempool bounds, the leader's block on the second
 * transfer, a follower's window and the replacement of a late leader.
 */
#include "consensus/gossip_transactions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/gossip_handler.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"
#include "wire/messages.h"

namespace qv::consensus {
namespace {

using testing::signed_transfer;
using testing::test_peer_id;
using testing::test_wallet;
using testing::TestNode;

// Serialises the transaction as a gossip message and hands over its bytes, so parsing is tested
// along with handling.
Status deliver(TestNode& node, const chain::Transaction& transaction) {
  const std::string payload = wire::write_gossip_message_json(wire::GossipMessage{transaction});
  return handle_gossip_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                    payload.size()),
      node.world, node.identity, node.state);
}

class GossipedTransactions : public ::testing::Test {
 protected:
  // Events are cleared last, so tests count only what their own deliveries emit, not the setup's
  // block generation.
  void SetUp() override {
    node.use_relay(9, test_wallet(9));
    ASSERT_TRUE(generate_block({}, node.world, node.identity, node.state.connected_relay).ok());
    node.fund(sender.key, "10");
    node.state.synced = true;
    node.events.events.clear();
  }
  // The salt is the only part that varies, so equal salts give equal hashes and a later call can
  // rebuild an admitted transfer to compare hashes.
  chain::Transaction transfer(std::int32_t salt) {
    return signed_transfer(sender, recipient.key, "1.000000000000", "0.010000000000", salt);
  }
  const testing::TestWallet& sender = test_wallet(20);
  const testing::TestWallet& recipient = test_wallet(21);
  TestNode node;
};

TEST_F(GossipedTransactions, AreDroppedBeforeTheNodeIsSynchronised) {
  // An unsynchronised node still returns success but keeps, emits and debits nothing.
  node.state.synced = false;
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  EXPECT_TRUE(node.state.mempool.empty());
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_EQ(node.balance_of(sender.key).to_text(), "10.000000000000");
}

TEST_F(GossipedTransactions, AFirstOneGetsAPendingReceiptAndNoBlock) {
  // turn.shift marks the node's own turn, yet one transfer alone does not make a block; it only
  // adds a receipt and a mempool event.
  node.state.turn.shift = true;
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  EXPECT_EQ(node.state.mempool.size(), 1u);
  EXPECT_EQ(node.all(kRecieptsCollection).size(), 2u);  // the first block's reward, then this one
  EXPECT_EQ(node.events.names(), std::vector<std::string>{"mempool"});  // not the node's wallet
  EXPECT_TRUE(node.network.published.empty());
}

TEST_F(GossipedTransactions, OneOfTheNodesOwnWalletEmitsTheBalance) {
  // The recipient is the node's own wallet, so a balance event comes before the mempool event;
  // that wallet holds nothing, hence zero.
  const chain::Transaction to_node =
      signed_transfer(sender, node.wallet.key, "1.000000000000", "0.010000000000", 3);
  ASSERT_TRUE(deliver(node, to_node).ok());
  EXPECT_EQ(node.events.names(), (std::vector<std::string>{"balance", "mempool"}));
  EXPECT_EQ(node.events.events[0].payload, "\"0.000000000000\"");  // credited with a block
}

TEST_F(GossipedTransactions, RefusedAndRepeatedOnesStillEmitTheMempool) {
  const chain::Transaction t = transfer(1);
  ASSERT_TRUE(deliver(node, t).ok());
  // The second delivery of the same hash still returns success and emits mempool, but the mempool
  // keeps one copy.
  ASSERT_TRUE(deliver(node, t).ok());  // refused as repetitive now: logged, not kept
  EXPECT_TRUE(node.log.has("Transaction is repetitive!"));
  EXPECT_EQ(node.state.mempool.size(), 1u);
  EXPECT_EQ(node.events.named("mempool").size(), 2u);
}

TEST_F(GossipedTransactions, APayoutFromCoinbaseIsRefusedBeforeAdmission) {
  chain::Transaction mint;
  // A transaction naming Coinbase as sender is built unsigned; it is refused before any receipt is
  // written, so only the first block's receipt remains.
  mint.data = chain::TrxData{"Coinbase", sender.key, testing::amount("5.000000000000"),
                             testing::amount("0.000000000000"), 1};
  mint.hash = chain::sha256_hex(chain::write_trx_data_json(mint.data));
  ASSERT_TRUE(deliver(node, mint).ok());
  EXPECT_TRUE(node.log.has(std::string(kCoinbaseFromGossip)));
  EXPECT_TRUE(node.state.mempool.empty());
  EXPECT_EQ(node.all(kRecieptsCollection).size(), 1u);
  EXPECT_EQ(node.events.names(), std::vector<std::string>{"mempool"});
}

TEST_F(GossipedTransactions, TheSecondOneMakesTheLeadersBlock) {
  // On the node's turn the second admitted transfer triggers the block: one publication, and the
  // mempool is emptied into it.
  node.state.turn.shift = true;
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  ASSERT_TRUE(deliver(node, transfer(2)).ok());
  EXPECT_EQ(node.network.published.size(), 1u);
  EXPECT_TRUE(node.state.mempool.empty());
}

TEST_F(GossipedTransactions, AFollowerStartsAPendingWindowSeededWithTheNewestHash) {
  // Another peer is leader, so the node only follows: the first transfer leaves the window
  // pending, the second starts it with one counter event, and nothing is published.
  node.state.leader.current_leader = test_peer_id(5);
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  EXPECT_TRUE(node.state.leader.window_pending);
  ASSERT_TRUE(deliver(node, transfer(2)).ok());
  EXPECT_FALSE(node.state.leader.window_pending);
  EXPECT_EQ(node.events.named("counter").size(), 1u);
  EXPECT_TRUE(node.network.published.empty());
}

TEST_F(GossipedTransactions, ATimedOutLeaderIsReplaced) {
  const chain::PeerId late = test_peer_id(5);
  node.add_validator(late, test_wallet(5).key, 0);
  node.state.leader.current_leader = late;
  node.state.leader.window_pending = false;
  node.state.leader.deadline = node.clock.now();
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  // The deadline check is strict, so a deadline equal to the clock's time is not yet a time-out.
  ASSERT_TRUE(deliver(node, transfer(2)).ok());  // now == deadline: not yet late
  EXPECT_FALSE(node.log.has(std::string(kLeaderTimedOut)));

  // One millisecond later the leader is late: it is moved to outnodes and the next election runs.
  node.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(deliver(node, transfer(3)).ok());
  EXPECT_TRUE(node.log.has(std::string(kLeaderTimedOut)));
  EXPECT_EQ(node.all(kOutnodesCollection).size(), 1u);
  // Nobody is left in the set: the node elects itself and makes the block at once.
  EXPECT_EQ(node.state.leader.current_leader, node.identity.peer_id);
  EXPECT_EQ(node.network.published.size(), 1u);
  EXPECT_TRUE(node.state.mempool.empty());
}

TEST_F(GossipedTransactions, ATimeOutWithoutALeaderMovesNobodyAndStillElects) {
  node.state.leader.window_pending = false;
  // No leader is set, so the time-out moves nobody to outnodes; peer 5, the only validator, is
  // elected and its window starts.
  node.state.leader.deadline = node.clock.now() - std::chrono::seconds(1);
  node.add_validator(test_peer_id(5), test_wallet(5).key, 0);
  ASSERT_TRUE(deliver(node, transfer(1)).ok());
  ASSERT_TRUE(deliver(node, transfer(2)).ok());
  EXPECT_TRUE(node.all(kOutnodesCollection).empty());
  EXPECT_EQ(node.state.leader.current_leader, test_peer_id(5));
  EXPECT_FALSE(node.state.leader.window_pending);  // elected after a time-out: window started
  EXPECT_TRUE(node.network.published.empty());
}

TEST_F(GossipedTransactions, AReceiptFailureEndsThePathWithTheTransactionKept) {
  // The receipt write fails after admission, so the transfer stays in the mempool while the error
  // ends delivery before any event.
  node.faults->fail(store::Operation::insert_one, kRecieptsCollection);
  EXPECT_EQ(deliver(node, transfer(1)).error(), kInsertRecieptFailed);
  EXPECT_EQ(node.state.mempool.size(), 1u);
  EXPECT_TRUE(node.events.events.empty());
}

// Beyond either bound a transfer is refused before admission: its sender keeps the money, the
// transfers already waiting stay, and only the first refusal is logged.
TEST_F(GossipedTransactions, TheMempoolIsBoundedInTransactionsAndBytes) {
  // Each transfer encodes to the same size, since only the salt differs. With a bound of 2*one,
  // two transfers total exactly the bound and fit; with 2*one - 1 the second would exceed it, so
  // one fits.
  const std::size_t one = transaction_bytes(transfer(1));
  struct Case {
    const char* name;
    std::size_t transactions;
    std::size_t bytes;
    std::size_t fits;
  };
  const Case cases[] = {
      {"count", 3, 1u << 20, 3},
      {"bytes", 100, 2 * one, 2},
      {"bytes, one short", 100, 2 * one - 1, 1},
  };
  for (const Case& c : cases) {
    // A fresh node per case resets the bounds, mempool, receipts and log.
    TestNode node;
    node.use_relay(9, test_wallet(9));
    ASSERT_TRUE(generate_block({}, node.world, node.identity, node.state.connected_relay).ok());
    node.fund(sender.key, "10");
    node.state.synced = true;
    node.state.bounds.mempool_transactions = c.transactions;
    node.state.bounds.mempool_bytes = c.bytes;
    std::vector<std::string> admitted;
    for (std::int32_t salt = 1; salt <= static_cast<std::int32_t>(c.fits); ++salt) {
      ASSERT_TRUE(deliver(node, transfer(salt)).ok()) << c.name;
      admitted.push_back(transfer(salt).hash);
    }
    const auto full_lines = [&] {
      return std::count_if(node.log.lines.begin(), node.log.lines.end(),
                           [](const std::string& l) { return l.rfind(kMempoolFull, 0) == 0; });
    };
    EXPECT_EQ(full_lines(), 0) << c.name;
    const chain::Amount balance_at_bound = node.balance_of(sender.key);

    const std::size_t events_before = node.events.named("mempool").size();
    // Both over-bound transfers return success and emit mempool, but only the first logs that the
    // mempool is full; receipts stay at one for the block plus one per admitted transfer.
    ASSERT_TRUE(deliver(node, transfer(100)).ok()) << c.name;
    ASSERT_TRUE(deliver(node, transfer(101)).ok()) << c.name;
    std::vector<std::string> held;
    for (const chain::Transaction& entry : node.state.mempool) held.push_back(entry.hash);
    EXPECT_EQ(held, admitted) << c.name;
    EXPECT_EQ(node.balance_of(sender.key), balance_at_bound) << c.name;
    EXPECT_EQ(node.all(kRecieptsCollection).size(), 1 + c.fits) << c.name;
    EXPECT_EQ(full_lines(), 1) << c.name;
    EXPECT_EQ(node.events.named("mempool").size(), events_before + 2) << c.name;

    // A block that takes a transfer out makes room, and the next overflow is logged again.
    node.state.mempool.erase(node.state.mempool.begin());
    ASSERT_TRUE(deliver(node, transfer(102)).ok()) << c.name;
    EXPECT_EQ(node.state.mempool.back().hash, transfer(102).hash) << c.name;
    ASSERT_TRUE(deliver(node, transfer(103)).ok()) << c.name;
    EXPECT_EQ(full_lines(), 2) << c.name;
  }
}

TEST(GossipPayloads, MalformedOnesAreDroppedSilently) {
  TestNode node;
  // Invalid UTF-8, an unknown message key, text that is not JSON and a ValidatorReq with only a
  // peer id; each yields success with no event or log line.
  for (std::string payload :
       {std::string("\xff\xfe"), std::string("{\"Nope\":1}"), std::string("not json"),
        std::string("{\"ValidatorReq\":{\"peerid\":\"") + test_peer_id(3).to_text() + "\"}}"}) {
    EXPECT_TRUE(handle_gossip_message(
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                    node.world, node.identity, node.state)
                    .ok());
  }
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_TRUE(node.log.lines.empty());
}

}  // namespace
}  // namespace qv::consensus
