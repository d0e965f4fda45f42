// The handshake and the joining that the relay's answer starts, on the real store: the network's
// first node, a snapshot node alone or not, the gossiped blocks stored after the snapshot, and the
// snapshot's pending transactions taken into the mempool.
#include "node/joining.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain/bson_reader.h"
#include "chain/bson_writer.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/block_validation.h"
#include "consensus/documents.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"
#include "node/requests.h"
#include "node/synced_blocks.h"
#include "node_fixture.h"
#include "wire/messages.h"

namespace qv::node {
namespace {

using consensus::testing::signed_transfer;
using consensus::testing::test_peer_id;
using consensus::testing::test_wallet;
using testing::json_text;
using testing::NodeFixture;
using testing::test_relay;

// Builds the relay's handshake answer as JSON. Its first field is a fixed text the tests never
// inspect. Status defaults to "ok", and tests pass "error" or "" to vary it.
std::string answer(wire::FirstNode first_node, bool is_alone, std::string status = "ok") {
  std::string json;
  wire::write_handshake_json(wire::Handshake{"5Grw", first_node, is_alone, std::move(status)},
                             json);
  return json;
}

// A failed conversion fails the test and returns an empty document, so the caller can still
// continue.
store::Document document_of(const chain::Block& block) {
  Result<store::Document> document = consensus::block_document(block);
  EXPECT_TRUE(document.ok());
  return document.ok() ? *document : store::Document();
}

// This is the BSON form that the snapshot stub inserts into "transactions".
store::Document document_of(const chain::Transaction& transaction) {
  store::Document document;
  EXPECT_TRUE(chain::write_transaction_bson(transaction, *document.mutable_bson()).ok());
  return document;
}

// Collects header numbers in the order node.all returns the blocks. Tests compare the result with
// ascending lists, so they rely on that order. Unreadable documents fail the test and are left
// out.
std::vector<std::int64_t> stored_numbers(NodeFixture& node) {
  std::vector<std::int64_t> numbers;
  for (const store::Document& document : node.all("Blocks")) {
    Result<chain::Block> block = chain::read_block_bson(*document.bson());
    EXPECT_TRUE(block.ok());
    if (block.ok()) numbers.push_back(block->header.number);
  }
  return numbers;
}

// Hashes let the tests compare mempools by identity and order.
std::vector<std::string> hashes(const std::vector<chain::Transaction>& transactions) {
  std::vector<std::string> found;
  for (const chain::Transaction& t : transactions) found.push_back(t.hash);
  return found;
}

// A node joining through relay 9. Another validator (wallet and peer 5) made a chain of four
// empty blocks; the snapshot holds the first two, and the relay's snapshot step restores them
// with the pending transactions `snapshot_transactions`.
class Joining : public ::testing::Test {
 protected:
  // Node and maker both use relay 9. The four blocks come from repeated generate_block calls on
  // maker's world, and the tests read them back as numbers 1 to 4.
  void SetUp() override {
    node.use_relay(test_relay(9, 9));
    maker.use_relay(9, test_wallet(9));
    for (int i = 0; i < 4; ++i) {
      Result<chain::Block> block =
          consensus::generate_block({}, maker.world, maker.identity, maker.state.connected_relay);
      ASSERT_TRUE(block.ok()) << block.error();
      chain_blocks.push_back(*block);
    }
    // The stub reads snapshot_transactions through this when it runs, not when it is set up. Tests
    // must therefore fill that vector before handle_answer or before calling snapshot() directly.
    // Each call inserts blocks 1 and 2 again.
    node.snapshot = [this]() -> Status {
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(node.raw.collection("Blocks").insert_one(document_of(chain_blocks[i])).ok());
      }
      for (const chain::Transaction& t : snapshot_transactions) {
        EXPECT_TRUE(node.raw.collection("transactions").insert_one(document_of(t)).ok());
      }
      return {};
    };
    // Maker is registered as a validator so that its blocks pass validation on the joining node.
    ASSERT_TRUE(node.raw.collection(consensus::kValidatorsCollection)
                    .insert_one(consensus::validator_document(
                        {maker.identity.peer_id, maker.wallet.key, 0, "", ""}))
                    .ok());
  }

  // Block numbers start at 1, so b(3) is chain_blocks[2]. Only 1 to 4 are in range.
  const chain::Block& b(int number) { return chain_blocks[static_cast<std::size_t>(number - 1)]; }

  consensus::testing::TestNode maker{5, 5};
  NodeFixture node;
  std::vector<chain::Block> chain_blocks;
  std::vector<chain::Transaction> snapshot_transactions;
  const consensus::testing::TestWallet& sender = test_wallet(20);
  const consensus::testing::TestWallet& recipient = test_wallet(21);
  // t1 and t2 come from the same sender with different amounts, fees and last arguments, so their
  // hashes differ, as the deduplication tests need.
  chain::Transaction t1 =
      signed_transfer(sender, recipient.key, "1.000000000000", "0.010000000000", 1);
  chain::Transaction t2 =
      signed_transfer(sender, recipient.key, "2.000000000000", "0.020000000000", 2);
};

// One "Handshaking..." status, one request to relay 9, and sync_request_sent is set.
TEST_F(Joining, HandshakeGoesToTheConnectedRelayOnce) {
  send_handshake(node.context);
  EXPECT_EQ(node.event_texts("status"), std::vector<std::string>{json_text("Handshaking...")});
  ASSERT_EQ(node.network.requests.size(), 1u);
  EXPECT_EQ(node.network.requests[0].peer, test_peer_id(9));
  EXPECT_EQ(node.network.requests[0].json, "{\"Handshake\":\"handshake\"}");
  EXPECT_TRUE(node.state.sync_request_sent);
}

// All four combinations of first_node and alone fail with "Handshake failed" once the status is
// "error". No snapshot, request, block, state change or event may follow.
TEST_F(Joining, AnErrorStatusFailsTheHandshakeWhateverTheRestSays) {
  for (const wire::FirstNode first : {wire::FirstNode::Yes, wire::FirstNode::No}) {
    for (const bool alone : {true, false}) {
      Status result = handle_answer(answer(first, alone, "error"), node.context);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Handshake failed");
    }
  }
  EXPECT_EQ(node.snapshot_calls, 0);
  EXPECT_TRUE(node.network.requests.empty());
  EXPECT_TRUE(node.all("Blocks").empty());
  EXPECT_FALSE(node.state.synced);
  EXPECT_TRUE(node.events.events.empty());
}

// The maker's validator entry is replaced by the node itself, so it can make block 1 on its own.
TEST_F(Joining, FirstNodeAnnouncesItselfMakesAndPublishesTheFirstBlock) {
  // The relay makes the node known; here the node is the only validator.
  ASSERT_TRUE(
      node.raw.collection(consensus::kValidatorsCollection).delete_many(store::Document()).ok());
  ASSERT_TRUE(node.raw.collection(consensus::kValidatorsCollection)
                  .insert_one(consensus::validator_document(
                      {node.identity.peer_id, node.wallet.key, 0, "", ""}))
                  .ok());
  // An empty status is accepted here, not only "ok".
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::Yes, false, ""), node.context).ok());

  EXPECT_EQ(node.snapshot_calls, 0);
  ASSERT_GE(node.network.requests.size(), 1u);
  EXPECT_EQ(node.network.requests[0].peer, test_peer_id(9));
  Result<wire::NodeRequest> sync = wire::request_from_json(node.network.requests[0].json);
  ASSERT_TRUE(sync.ok());
  ASSERT_TRUE(std::holds_alternative<wire::VSync>(*sync));
  EXPECT_EQ(std::get<wire::VSync>(*sync).peerid, node.identity.peer_id);
  EXPECT_FALSE(node.state.sync_announcement_pending);

  EXPECT_EQ(stored_numbers(node), std::vector<std::int64_t>{1});
  ASSERT_EQ(node.network.published.size(), 1u);
  EXPECT_EQ(node.network.published[0].topic, "Validators");
  // rfind with position 0 tests whether a line starts with the prefix. The first-node path must
  // log no is_alone line, unlike the snapshot paths below.
  for (const std::string& line : node.log.lines)
    EXPECT_EQ(line.rfind("res.is_alone: ", 0), std::string::npos);
  EXPECT_TRUE(node.state.synced);
}

// Even though is_alone is true, the first-node path publishes block 1. A failed publication
// returns kPublishFailed, and synced stays false.
TEST_F(Joining, FirstNodeGivesBackAFailedPublication) {
  node.network.fail_publish = true;
  ASSERT_TRUE(node.raw.collection(consensus::kValidatorsCollection)
                  .insert_one(consensus::validator_document(
                      {node.identity.peer_id, node.wallet.key, 0, "", ""}))
                  .ok());
  Status result = handle_answer(answer(wire::FirstNode::Yes, true), node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), consensus::kPublishFailed);
  EXPECT_FALSE(node.state.synced);
}

TEST_F(Joining, AloneSnapshotNodeStoresPendingBlocksInOrderAndTakesTheTurn) {
  // Pending blocks arrive out of order. Storing must sort them to 3, 4 after the snapshot's 1 and
  // 2.
  node.state.pending_blocks = {b(4), b(3)};
  // The mempool already holds t1 and the snapshot repeats t2, so deduplication must leave just t1
  // and t2.
  snapshot_transactions = {t1, t2, t2};
  node.state.mempool = {t1};

  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, true), node.context).ok());

  EXPECT_EQ(node.snapshot_calls, 1);
  EXPECT_TRUE(node.state.pending_blocks.empty());
  // last_blocks ends up holding only block 2, the snapshot's last block.
  ASSERT_EQ(node.state.last_blocks.size(), 1u);
  EXPECT_EQ(node.state.last_blocks[0].header.number, 2);
  EXPECT_TRUE(node.log.has("res.is_alone: true"));
  EXPECT_TRUE(node.log.has("It's our turn in response"));
  EXPECT_FALSE(node.state.sync_announcement_pending);
  EXPECT_TRUE(node.state.leader.window_pending);
  EXPECT_TRUE(node.state.synced);
  EXPECT_FALSE(node.state.awaiting_first_block);
  EXPECT_TRUE(node.all("transactions").empty());

  // The two distinct transactions made the node's own block at once.
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(node.network.published.size(), 1u);
  EXPECT_TRUE(node.state.mempool.empty());

  // at() gives a status's index, or the list size when it is absent. The chained EXPECT_LT checks
  // then fix the order of the statuses.
  const std::vector<std::string> statuses = node.event_texts("status");
  const auto at = [&](std::string_view text) {
    return std::find(statuses.begin(), statuses.end(), json_text(text)) - statuses.begin();
  };
  EXPECT_LT(at("Syncig Blocks start..."), at("Sorting Blocks..."));
  EXPECT_LT(at("Sorting Blocks..."), at("Blocks Sorted"));
  EXPECT_LT(at("Blocks Sorted"), at("Syncing Completed"));
  EXPECT_LT(at("Syncing Completed"), at("Is Your turn!"));
}

// t1 is already in the mempool and the snapshot brings t2 twice. Each ends up in the mempool once,
// in the order t1, t2, and the collection is emptied.
TEST_F(Joining, SnapshotTransactionsJoinTheMempoolOnceEach) {
  snapshot_transactions = {t1, t2, t2};
  node.state.mempool = {t1};
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, false), node.context).ok());
  EXPECT_EQ(hashes(node.state.mempool), (std::vector<std::string>{t1.hash, t2.hash}));
  EXPECT_TRUE(node.all("transactions").empty());
}

// Not alone: the snapshot's blocks 1 and 2 and pending block 3 are stored, but the node takes no
// turn. It sends no announcement yet and publishes nothing.
TEST_F(Joining, NotAloneSnapshotNodeWaitsForTheFirstBlock) {
  node.state.pending_blocks = {b(3)};
  snapshot_transactions = {t1};
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, false), node.context).ok());

  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(node.state.pending_blocks.empty());
  EXPECT_TRUE(node.log.has("res.is_alone: false"));
  EXPECT_TRUE(node.log.has("Not alone and turn off"));
  EXPECT_FALSE(node.state.turn.shift);
  EXPECT_TRUE(node.state.synced);
  EXPECT_TRUE(node.state.awaiting_first_block);
  EXPECT_TRUE(node.state.sync_announcement_pending);
  EXPECT_TRUE(node.network.requests.empty());
  EXPECT_TRUE(node.network.published.empty());
  EXPECT_EQ(hashes(node.state.mempool), std::vector<std::string>{t1.hash});

  // The joining's turn events, then the answer step's own.
  std::vector<std::string> turn_events;
  for (const auto& event : node.events.events) {
    if (event.name == "patience" || event.name == "turn" ||
        (event.name == "status" && event.payload == json_text("Not Your turn!"))) {
      turn_events.push_back(event.name + " " + event.payload);
    }
  }
  const std::vector<std::string> once = {"patience " + json_text("Waiting for first turn"),
                                         "turn " + json_text("false"),
                                         "status " + json_text("Not Your turn!")};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(turn_events, twice);
}

// With the turn but only t1 pending, no block is made; two transactions did make one in the alone
// test above.
TEST_F(Joining, WithTheTurnOneSnapshotTransactionMakesNoBlock) {
  snapshot_transactions = {t1};
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, true), node.context).ok());
  EXPECT_EQ(node.state.mempool.size(), 1u);
  EXPECT_TRUE(node.network.published.empty());
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2}));
}

// With nothing pending and nothing stored, storing succeeds and writes nothing.
TEST_F(Joining, NoPendingBlocksStoresNothing) {
  ASSERT_TRUE(store_synced_blocks(node.context).ok());
  EXPECT_TRUE(node.all("Blocks").empty());
  EXPECT_TRUE(node.state.last_blocks.empty());
}

// Calling snapshot() directly stores 1 and 2. A pending block 2 is already held, so it is skipped
// without a receipt, yet still cleared from pending.
TEST_F(Joining, APendingBlockTheSnapshotHoldsIsSkipped) {
  ASSERT_TRUE(node.snapshot().ok());
  node.state.pending_blocks = {b(2)};
  ASSERT_TRUE(store_synced_blocks(node.context).ok());
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(node.all(consensus::kRecieptsCollection).empty());
  EXPECT_TRUE(node.state.pending_blocks.empty());
}

TEST_F(Joining, StoredPendingBlocksGetTheirReceipts) {
  ASSERT_TRUE(node.snapshot().ok());
  node.state.pending_blocks = {b(3)};
  ASSERT_TRUE(store_synced_blocks(node.context).ok());
  EXPECT_FALSE(node.all(consensus::kRecieptsCollection).empty());
}

// Block 3 is given block 2's signature, so validation fails before anything is stored. Pending
// blocks stay as they were, and the transaction step never runs: the mempool stays empty and the
// collection keeps t1.
TEST_F(Joining, ABlockFailingValidationEndsTheJoiningAndKeepsThePendingBlocks) {
  chain::Block forged = b(3);
  forged.header.signature = b(2).header.signature;
  node.state.pending_blocks = {b(4), forged};
  snapshot_transactions = {t1};

  Status result = handle_answer(answer(wire::FirstNode::No, true), node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), consensus::kWrongSignature);
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(node.state.pending_blocks.size(), 2u);
  EXPECT_FALSE(node.state.synced);
  EXPECT_TRUE(node.state.mempool.empty());
  EXPECT_EQ(node.all("transactions").size(), 1u);
}

// After sorting, block 3 goes first. It is inserted, its receipt insert fails, and block 4 is
// never reached. Pending blocks are kept.
TEST_F(Joining, AFailedReceiptEndsTheJoiningRightAfterItsBlock) {
  ASSERT_TRUE(node.snapshot().ok());
  node.state.pending_blocks = {b(4), b(3)};
  node.faults->fail(store::Operation::insert_one, consensus::kRecieptsCollection);
  Status result = store_synced_blocks(node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), consensus::kInsertRecieptFailed);
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(node.state.pending_blocks.size(), 2u);
}

// After stored block 2, the pending blocks {4, 4} lack block 3, so kMissedBlocks is returned and
// nothing is stored. Stdout is captured only to keep the run quiet, and the captured text is
// discarded.
TEST_F(Joining, AGapInThePendingBlocksIsReported) {
  ASSERT_TRUE(node.snapshot().ok());
  node.state.pending_blocks = {b(4), b(4)};
  ::testing::internal::CaptureStdout();
  Status result = store_synced_blocks(node.context);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kMissedBlocks);
  EXPECT_EQ(stored_numbers(node), (std::vector<std::int64_t>{1, 2}));
}

// Unlike an empty pending list, two pending blocks with no stored block are an error. Both stay
// pending.
TEST_F(Joining, SeveralPendingBlocksWithoutAnyStoredBlockGiveAClearError) {
  node.state.pending_blocks = {b(2), b(1)};
  Status result = store_synced_blocks(node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoLocalBlockToFollow);
  EXPECT_EQ(node.state.pending_blocks.size(), 2u);
  EXPECT_TRUE(node.all("Blocks").empty());
}

// Each case builds a fresh fixture with the relay copied, block 1 stored and block 2 pending, then
// fails the nth Blocks call of one operation. Every failure has its own text and leaves the
// pending block in place.
TEST_F(Joining, StorageFailuresGiveTheirTexts) {
  struct Case {
    store::Operation operation;
    std::uint64_t nth;
    std::string_view text;
  };
  for (const Case& c : {Case{store::Operation::find_one, 1, kBlockQueryFailed},
                        Case{store::Operation::insert_one, 1, kSyncedBlockInsertFailed},
                        Case{store::Operation::find, 1, "Failed to query blocks collection"}}) {
    NodeFixture fresh;
    fresh.state.connected_relay = node.state.connected_relay;
    ASSERT_TRUE(fresh.raw.collection("Blocks").insert_one(document_of(b(1))).ok());
    fresh.state.pending_blocks = {b(2)};
    fresh.faults->fail(c.operation, "Blocks", c.nth);
    Status result = store_synced_blocks(fresh.context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(fresh.state.pending_blocks.size(), 1u);
  }
}

// The snapshot error is returned unchanged. No status event comes before it, and synced stays
// false.
TEST_F(Joining, ASnapshotFailureIsGivenBack) {
  node.snapshot = [] { return Status(Error{"Snapshot download failed"}); };
  Status result = handle_answer(answer(wire::FirstNode::No, true), node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Snapshot download failed");
  EXPECT_TRUE(node.event_texts("status").empty());
  EXPECT_FALSE(node.state.synced);
}

// A failed read of transactions is not fatal. Joining succeeds, the mempool stays empty and the
// collection keeps t1.
TEST_F(Joining, AFailedTransactionsQueryLeavesMempoolAndCollection) {
  snapshot_transactions = {t1};
  node.faults->fail(store::Operation::find, "transactions");
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, false), node.context).ok());
  EXPECT_TRUE(node.state.mempool.empty());
  EXPECT_EQ(node.all("transactions").size(), 1u);
  EXPECT_TRUE(node.state.synced);
}

// A failed clear of transactions, unlike a failed read, ends the joining, and synced stays false.
TEST_F(Joining, AFailedClearOfTransactionsIsReported) {
  snapshot_transactions = {t1};
  node.faults->fail(store::Operation::delete_many, "transactions");
  Status result = handle_answer(answer(wire::FirstNode::No, false), node.context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClearTransactionsFailed);
  EXPECT_FALSE(node.state.synced);
}

// Three documents are stored: t1, one whose hash is a number, and t2. Reading stops at the
// unreadable one, so only t1 reaches the mempool, yet the clear removes all three. The snapshot is
// then made a no-op so that handle_answer inserts nothing more.
TEST_F(Joining, AnUnreadableTransactionEndsTheReading) {
  ASSERT_TRUE(node.snapshot().ok());
  ASSERT_TRUE(node.raw.collection("transactions").insert_one(document_of(t1)).ok());
  Result<store::Document> bad = store::Document::from_json(R"({"hash": 5})");
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(node.raw.collection("transactions").insert_one(*bad).ok());
  ASSERT_TRUE(node.raw.collection("transactions").insert_one(document_of(t2)).ok());
  node.snapshot = [] { return Status{}; };
  ASSERT_TRUE(handle_answer(answer(wire::FirstNode::No, false), node.context).ok());
  EXPECT_EQ(hashes(node.state.mempool), std::vector<std::string>{t1.hash});
  EXPECT_TRUE(node.all("transactions").empty());
}

}  // namespace
}  // namespace qv::node
