/*
 * Tests the receipt writers against an in-memory node where store faults can be injected.
 * insert_reciept writes one pending or confirmed receipt. update_block_reciepts confirms a block's
 * known transactions, adds receipts for transactions admitted with the block and writes the
 * coinbase receipts. A helper reads every stored receipt back in store order, so tests can check
 * both the fields and the order of the writes.
 */
#include "consensus/receipts.h"

#include <gtest/gtest.h>

#include "consensus_fixture.h"

namespace qv::consensus {
namespace {

using testing::amount;
using testing::TestNode;

// One receipt as read back from the store, with every text field kept as a string.
struct StoredReciept {
  std::int64_t block;
  std::string hash, from, to, value, status, description, date;
};

std::vector<StoredReciept> reciepts(TestNode& node) {
  std::vector<StoredReciept> found;
  for (const store::Document& document : node.all(kRecieptsCollection)) {
    StoredReciept r;
    bson_iter_t it;
    // Finds the key again from the start of the document on each call, so the order of the stored
    // keys does not matter; a missing key reads as a question mark.
    auto text = [&](const char* key) {
      if (!bson_iter_init_find(&it, document.bson(), key)) return std::string("?");
      uint32_t length = 0;
      const char* s = bson_iter_utf8(&it, &length);
      return std::string(s, length);
    };
    // The block number must be stored as a 64-bit integer even on pending receipts, which store 0.
    EXPECT_TRUE(bson_iter_init_find(&it, document.bson(), "block"));
    EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&it));
    r.block = bson_iter_int64(&it);
    r.hash = text("hash");
    r.from = text("from");
    r.to = text("to");
    r.value = text("value");
    r.status = text("status");
    r.description = text("description");
    r.date = text("date");
    found.push_back(r);
  }
  return found;
}

TEST(Reciepts, StatusAndDescriptionFollowTheBlockAndTheCoinbaseFlag) {
  struct Case {
    std::optional<std::int64_t> block;
    bool coinbase;
    std::int64_t stored_block;
    std::string status, description;
  };
  // A pending receipt has no block and stores 0; a confirmed one names its block in the
  // description, worded by the coinbase flag.
  const Case cases[] = {
      {std::nullopt, false, 0, "Pending", "Pending to be confirmed"},
      {17, false, 17, "Confirmed", "Transaction confirmed and placed in block #17"},
      {17, true, 17, "Confirmed", "Coinbase reward placed in block #17"},
  };
  for (const Case& c : cases) {
    TestNode node;
    ASSERT_TRUE(insert_reciept(c.block, "from", "to", "h", node.database, amount("1.0000000000009"),
                               c.coinbase, "2024-01-05 09:03:07 UTC")
                    .ok());
    std::vector<StoredReciept> stored = reciepts(node);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].block, c.stored_block);
    EXPECT_EQ(stored[0].status, c.status);
    EXPECT_EQ(stored[0].description, c.description);
    // The value keeps twelve decimals and the thirteenth digit is dropped, not rounded:
    // 1.0000000000009 becomes 1.000000000000.
    EXPECT_EQ(stored[0].value, "1.000000000000");
    EXPECT_EQ(stored[0].date, "2024-01-05 09:03:07 UTC");
  }
}

// Builds a block signed by test wallet 3 whose coinbase pays relay wallet 4 and carries reward,
// relay fee and validator fee parts named by those hashes; its transactions carry only their
// hashes.
chain::Block block_with(std::int64_t number, std::string_view fees,
                        std::vector<std::string> transaction_hashes) {
  chain::Block block;
  block.header.number = number;
  block.header.signature.key = testing::test_wallet(3).key;
  chain::CoinbaseData& data = block.body.coinbase.data;
  data.fees = amount(fees);
  data.relay_wallet = testing::test_wallet(4).key;
  data.reward.hash = "reward";
  data.reward.data.value = amount("50");
  data.relay_fee.hash = "relay";
  data.relay_fee.data.value = amount("0.005");
  data.validator_fee.hash = "validator";
  data.validator_fee.data.value = amount("0.005");
  for (std::string& hash : transaction_hashes) {
    chain::Transaction transaction;
    transaction.hash = std::move(hash);
    block.body.transactions.push_back(transaction);
  }
  return block;
}

TEST(UpdateBlockReciepts, WritesAdmittedAndCoinbaseReceiptsInOrderAndConfirmsTheBody) {
  TestNode node;
  // t1 is pending twice, so confirming by hash must update both copies.
  for (const char* hash : {"t1", "t1", "t2"}) {
    ASSERT_TRUE(
        insert_reciept(std::nullopt, "a", "b", hash, node.database, amount("1"), false, "d").ok());
  }
  // t3 was first seen in the block: its receipt comes with the block, dated at its admission.
  const std::vector<AdmittedReciept> admitted = {{"a", "c", "t3", amount("2.5"), "admitted"}};
  ASSERT_TRUE(update_block_reciepts(block_with(9, "0.01", {"t1", "t2", "t3", "never-seen"}),
                                    node.database, "d", admitted)
                  .ok());
  std::vector<StoredReciept> stored = reciepts(node);
  ASSERT_EQ(stored.size(), 7u);  // no receipt is made for the transaction never seen
  // Both t1 copies, then t2, then the admitted t3 come first, all confirmed in block 9.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i].status, "Confirmed");
    EXPECT_EQ(stored[i].block, 9);
    EXPECT_EQ(stored[i].description, "Transaction confirmed and placed in block #9");
  }
  EXPECT_EQ(stored[3].hash, "t3");
  EXPECT_EQ(stored[3].to, "c");
  EXPECT_EQ(stored[3].value, "2.500000000000");
  EXPECT_EQ(stored[3].date, "admitted");
  const std::string validator = testing::test_wallet(3).text();
  // The coinbase receipts follow in the order relay fee, validator fee, reward; the relay fee goes
  // to the relay wallet and the other two go to the block signer.
  EXPECT_EQ(stored[4].hash, "relay");
  EXPECT_EQ(stored[4].to, testing::test_wallet(4).text());
  EXPECT_EQ(stored[5].hash, "validator");
  EXPECT_EQ(stored[5].to, validator);
  EXPECT_EQ(stored[6].hash, "reward");
  EXPECT_EQ(stored[6].to, validator);
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(stored[i].from, "Coinbase");
    EXPECT_EQ(stored[i].status, "Confirmed");
    EXPECT_EQ(stored[i].description, "Coinbase reward placed in block #9");
  }
}

// The coinbase receipts are written before the body's receipts are confirmed: when a
// confirmation fails, they are in place and the body's receipts still pending.
TEST(UpdateBlockReciepts, TheCoinbaseReceiptsComeBeforeTheConfirmations) {
  TestNode node;
  ASSERT_TRUE(
      insert_reciept(std::nullopt, "a", "b", "t1", node.database, amount("1"), false, "d").ok());
  // Only the confirming update fails; the coinbase inserts still go through.
  node.faults->fail(store::Operation::update_many, kRecieptsCollection);
  EXPECT_EQ(update_block_reciepts(block_with(4, "0.01", {"t1"}), node.database, "d").error(),
            kUpdateRecieptFailed);
  std::vector<StoredReciept> stored = reciepts(node);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].hash, "t1");
  EXPECT_EQ(stored[0].status, "Pending");
  const char* coinbase[] = {"relay", "validator", "reward"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i + 1].hash, coinbase[i]);
    EXPECT_EQ(stored[i + 1].description, "Coinbase reward placed in block #4");
  }
}

TEST(UpdateBlockReciepts, ABlockWithoutFeesGetsOnlyTheRewardReceipt) {
  TestNode node;
  // With zero fees neither the relay fee nor the validator fee gets a receipt.
  ASSERT_TRUE(update_block_reciepts(block_with(2, "0.000000000000", {}), node.database, "d").ok());
  std::vector<StoredReciept> stored = reciepts(node);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].hash, "reward");
}

TEST(UpdateBlockReciepts, FailuresGiveTheirTextsAndKeepEarlierWrites) {
  TestNode node;
  // The second receipt insert fails, so of the three coinbase receipts only the first is kept and
  // the third is never written.
  node.faults->fail(store::Operation::insert_one, kRecieptsCollection, 2);
  EXPECT_EQ(update_block_reciepts(block_with(2, "1", {}), node.database, "d").error(),
            kInsertRecieptFailed);
  EXPECT_EQ(reciepts(node).size(), 1u);
  node.faults->clear();
  // A block with fees of 0 and one transaction reaches the confirming update, and that update's
  // failure gives its own text.
  node.faults->fail(store::Operation::update_many, kRecieptsCollection);
  EXPECT_EQ(update_block_reciepts(block_with(2, "0", {"t"}), node.database, "d").error(),
            kUpdateRecieptFailed);
}

}  // namespace
}  // namespace qv::consensus
