// The leader's and the follower's roads of one block, on the real store with recording fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "chain/bson_reader.h"
#include "chain/merkle.h"
#include "consensus/admission.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/block_validation.h"
#include "consensus/documents.h"
#include "consensus/gossip_handler.h"
#include "consensus/gossip_transactions.h"
#include "consensus/membership.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
#include "consensus/validator_set.h"
#include "consensus_fixture.h"
#include "store/chain_database.h"
#include "wire/messages.h"

namespace qv::consensus {
namespace {

using testing::amount;
using testing::signed_transfer;
using testing::test_peer_id;
using testing::test_wallet;
using testing::TestNode;

// Each overload wraps a message in a GossipMessage and writes its JSON, the payload that deliver
// then hands to a node.
std::string gossip(const chain::Transaction& transaction) {
  return wire::write_gossip_message_json(wire::GossipMessage{transaction});
}
std::string gossip(const chain::BlockMessage& message) {
  return wire::write_gossip_message_json(wire::GossipMessage{message});
}
std::string gossip(const wire::Outnode& message) {
  return wire::write_gossip_message_json(wire::GossipMessage{message});
}

// Passes the payload to handle_gossip_message as raw bytes together with the node's own world,
// identity and state; the span points into payload, which outlives the call.
Status deliver(TestNode& node, std::string_view payload) {
  return handle_gossip_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                    payload.size()),
      node.world, node.identity, node.state);
}

// Keys are peer id texts; a validator taken out of the set has no entry, which tests check with
// count(), whereas operator[] on a missing peer inserts and returns 0.
std::map<std::string, std::int64_t> waiting_counts(TestNode& node) {
  std::map<std::string, std::int64_t> counts;
  for (const store::Document& document : node.all(kValidatorsCollection)) {
    Result<Validator> validator = read_validator_bson(document);
    EXPECT_TRUE(validator.ok());
    counts[validator->peerid.to_text()] = validator->waiting;
  }
  return counts;
}

// Receipts without their dates, in stored order.
std::vector<std::string> reciept_lines(TestNode& node) {
  std::vector<std::string> lines;
  for (const store::Document& document : node.all(kRecieptsCollection)) {
    std::string json = document.to_json();
    // Everything from the "date" key on is cut, then everything before the "block" key, so
    // receipts written on two nodes at different times compare equal.
    json.erase(json.find("\"date\""));
    json.erase(0, json.find("\"block\""));
    lines.push_back(json);
  }
  return lines;
}

// Two validators (the leader, peer 1 with wallet 1, and a follower, peer 2 with wallet 2) that
// share the chain's first block, a funded sender and the same relay.
class TwoNodes : public ::testing::Test {
 protected:
  // Both nodes get the same relay (peer 9), the same two validators at waiting 0, and count as
  // synced. The leader generates and applies block 1; the follower validates it with no expected
  // leader, stores it and writes its receipts, so both start from the same chain and balances.
  void SetUp() override {
    for (TestNode* node : {&leader, &follower}) {
      node->use_relay(9, relay_wallet);
      node->add_validator(leader.identity.peer_id, leader.wallet.key, 0);
      node->add_validator(follower.identity.peer_id, follower.wallet.key, 0);
      node->state.synced = true;
      node->state.sync_announcement_pending = false;
    }
    Result<chain::Block> first =
        generate_block({}, leader.world, leader.identity, leader.state.connected_relay);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(apply_block_transactions(*first, leader.database).ok());
    std::vector<AdmittedReciept> admitted;
    ASSERT_TRUE(
        validate_block(*first, follower.world, follower.state.mempool, std::nullopt, admitted)
            .ok());
    ASSERT_TRUE(insert_block(*first, follower.database).ok());
    ASSERT_TRUE(update_block_reciepts(*first, follower.database, "d", admitted).ok());
    first_block = *first;
    for (TestNode* node : {&leader, &follower}) {
      node->fund(sender.key, "10");
      // With the leader at 1 and the follower at 0, the leader's next block raises it to 2 and the
      // follower comes next, as the tests expect.
      ASSERT_TRUE(set_validator_waiting(node->database, leader.identity.peer_id, 1).ok());
    }
    // It is the leader's turn and the follower expects its block; recorded events and logs are
    // cleared so each test sees only what it caused.
    leader.state.turn.shift = true;
    follower.state.leader.current_leader = leader.identity.peer_id;
    leader.events.events.clear();
    follower.events.events.clear();
    leader.log.lines.clear();
    follower.log.lines.clear();
  }

  // The block the leader publishes after the two transfers reach it.
  chain::BlockMessage lead_one_block() {
    // The first transfer alone publishes nothing; the second makes the leader build and publish
    // exactly one block. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(deliver(leader, gossip(t1)).ok());
    EXPECT_TRUE(leader.network.published.empty());
    EXPECT_TRUE(deliver(leader, gossip(t2)).ok());
    EXPECT_EQ(leader.network.published.size(), 1u);
    Result<wire::GossipMessage> message =
        wire::gossip_message_from_json(leader.network.published.back().payload);
    EXPECT_TRUE(message.ok());
    return std::get<chain::BlockMessage>(*message);
  }

  const testing::TestWallet& sender = test_wallet(20);
  const testing::TestWallet& recipient = test_wallet(21);
  const testing::TestWallet& relay_wallet = test_wallet(9);
  TestNode leader{1, 1};
  TestNode follower{2, 2};
  chain::Block first_block;
  // Salts 1 and 2 keep the two hashes apart; together the transfers cost the sender 1.01 + 2.02 =
  // 3.03.
  chain::Transaction t1 =
      signed_transfer(sender, recipient.key, "1.000000000000", "0.010000000000", 1);
  chain::Transaction t2 =
      signed_transfer(sender, recipient.key, "2.000000000000", "0.020000000000", 2);
};

TEST_F(TwoNodes, FirstBlockOfAChain) {
  EXPECT_EQ(first_block.header.number, 1);
  // The first block points at the genesis marker and, holding no transactions, carries "First" as
  // its merkel and zero size, fees and relay share.
  EXPECT_EQ(first_block.header.previous, chain::kGenesisPrevious);
  EXPECT_EQ(first_block.body.coinbase.merkel, "First");
  EXPECT_EQ(first_block.body.coinbase.size, 0u);
  EXPECT_EQ(first_block.body.coinbase.data.fees.to_text(), "0.000000000000");
  EXPECT_EQ(first_block.body.coinbase.data.reward.data.value.to_text(), "50.000000000000");
  EXPECT_EQ(first_block.body.coinbase.data.relay_fee.data.value.to_text(), "0.000000000000");
  // The header merkel is the root over the reward hash and the coinbase merkel.
  EXPECT_EQ(first_block.header.merkel,
            chain::compute_merkel({first_block.body.coinbase.data.reward.hash, "First"}).front());
  EXPECT_EQ(first_block.header.date, "2024-01-05 09:03:07 UTC");
  // The relay recorded in the header is the one set with use_relay.
  EXPECT_EQ(first_block.header.relay, test_peer_id(9));
  // Both nodes credited the reward to the leader's wallet.
  EXPECT_EQ(leader.balance_of(leader.wallet.key).to_text(), "50.000000000000");
  EXPECT_EQ(follower.balance_of(leader.wallet.key).to_text(), "50.000000000000");
}

TEST_F(TwoNodes, LeaderMakesStoresAppliesAndPublishesABlock) {
  const chain::BlockMessage message = lead_one_block();
  const chain::Block& block = message.block;
  EXPECT_EQ(block.header.number, 2);
  EXPECT_EQ(block.header.previous, first_block.header.hash);
  EXPECT_EQ(block.header.validator, leader.identity.peer_id);
  ASSERT_EQ(block.body.transactions.size(), 2u);
  EXPECT_EQ(block.body.transactions[0], t1);
  // The coinbase merkel is the root over the transfers' hashes in body order.
  EXPECT_EQ(block.body.coinbase.merkel, chain::compute_merkel({t1.hash, t2.hash}).front());
  // Fees of 0.01 + 0.02 = 0.03 split into 0.015 for the relay and 0.015 for the validator.
  EXPECT_EQ(block.body.coinbase.data.fees.to_text(), "0.030000000000");
  EXPECT_EQ(block.body.coinbase.data.relay_fee.data.value.to_text(), "0.015000000000");
  EXPECT_EQ(block.body.coinbase.data.validator_fee.data.value.to_text(), "0.015000000000");
  EXPECT_EQ(block.body.coinbase.data.relay_wallet, relay_wallet.key);
  // Both transfers left the leader's mempool once the block was made.
  EXPECT_TRUE(leader.state.mempool.empty());
  EXPECT_EQ(leader.network.published.back().topic, "Validators");

  // The next leader: waiting counts are now 2 (leader) and 0 (follower).
  EXPECT_EQ(message.next_leader, follower.identity.peer_id);
  EXPECT_EQ(leader.state.leader.current_leader, follower.identity.peer_id);
  EXPECT_FALSE(leader.state.turn.shift);
  EXPECT_EQ(waiting_counts(leader)[leader.identity.peer_id.to_text()], 2);

  // Sender 10 - 3.03 = 6.97; the leader's wallet holds the rewards of blocks 1 and 2 plus its
  // share, 50 + 50 + 0.015 = 100.015; the relay's wallet holds its 0.015 share.
  EXPECT_EQ(leader.balance_of(sender.key).to_text(), "6.970000000000");
  EXPECT_EQ(leader.balance_of(recipient.key).to_text(), "3.000000000000");
  EXPECT_EQ(leader.balance_of(leader.wallet.key).to_text(), "100.015000000000");
  EXPECT_EQ(leader.balance_of(relay_wallet.key).to_text(), "0.015000000000");

  const std::vector<std::string> names = leader.events.names();
  // The block's last four events come in this order: block number, emptied mempool, status, then
  // the leader's new balance.
  const std::vector<testing::Event> tail(leader.events.events.end() - 4,
                                         leader.events.events.end());
  EXPECT_EQ(tail[0], (testing::Event{"block", "\"2\""}));
  EXPECT_EQ(tail[1], (testing::Event{"mempool", "[]"}));
  EXPECT_EQ(tail[2], (testing::Event{"status", "\"Block Received\""}));
  EXPECT_EQ(tail[3], (testing::Event{"balance", "\"100.015000000000\""}));
  // The first transfer's arrival: a pending receipt and a mempool of one, no block.
  EXPECT_EQ(leader.events.named("mempool").front().payload,
            "[" + chain::write_transaction_json(t1) + "]");
}

TEST_F(TwoNodes, FollowerValidatesTheBlockAndEndsInTheLeadersState) {
  // The follower saw the first transfer by gossip only.
  ASSERT_TRUE(deliver(follower, gossip(t1)).ok());
  ASSERT_EQ(follower.state.mempool.size(), 1u);
  const chain::BlockMessage message = lead_one_block();
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());

  EXPECT_TRUE(follower.log.has("Block inserted from " + leader.identity.peer_id.to_text()));
  EXPECT_TRUE(follower.state.mempool.empty());
  for (const chain::WalletKey& key :
       {sender.key, recipient.key, leader.wallet.key, relay_wallet.key, follower.wallet.key}) {
    // Every wallet, the follower's own included, ends equal on both nodes, although the follower
    // met t1 before the block and t2 only in it.
    EXPECT_EQ(follower.balance_of(key), leader.balance_of(key)) << key.to_text();
  }
  EXPECT_EQ(waiting_counts(follower), waiting_counts(leader));
  EXPECT_EQ(reciept_lines(follower), reciept_lines(leader));
  // The leader named the follower next, so the follower now holds the turn and announces itself as
  // leader.
  EXPECT_EQ(follower.state.leader.current_leader, follower.identity.peer_id);
  EXPECT_TRUE(follower.state.turn.shift);
  EXPECT_EQ(follower.events.named("leader").back().payload,
            "\"" + follower.identity.peer_id.to_text() + "\"");
  // Fewer than two transactions wait: no block is made at once.
  EXPECT_TRUE(follower.network.published.empty());
  EXPECT_EQ(follower.events.named("block").back().payload, "\"2\"");

  // The same block again is a duplicate: nothing happens.
  const std::size_t events = follower.events.events.size();
  // Delivered again, the stored block is a duplicate: handled without error and without a single
  // new event.
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_EQ(follower.events.events.size(), events);
}

// The duplicate test looks at the ten newest stored documents only: a block stored further back
// is checked again (and here refused, as the newest document is no block).
TEST_F(TwoNodes, AStoredBlockCountsAsADuplicateOnlyAmongTheTenNewest) {
  const chain::BlockMessage message = lead_one_block();
  for (const int newer : {9, 10}) {
    SCOPED_TRACE(std::to_string(newer) + " newer documents");
    // Each round rebuilds the blocks collection: the real block, then `newer` made-up documents
    // holding only a header number (3, 4, ...), which leave the block 10th or 11th from the
    // newest.
    ASSERT_TRUE(follower.database.collection(kBlocksCollection).drop().ok());
    ASSERT_TRUE(insert_block(message.block, follower.database).ok());
    for (int i = 0; i < newer; ++i) {
      store::Document later;
      bson_t header;
      bson_append_document_begin(later.mutable_bson(), "header", -1, &header);
      bson_append_int64(&header, "number", -1, 3 + i);
      bson_append_document_end(later.mutable_bson(), &header);
      ASSERT_TRUE(follower.database.collection(kBlocksCollection).insert_one(later).ok());
    }
    follower.log.lines.clear();
    // Reset each round, as the refusal in the other round elects another leader, and the block
    // must come from the expected one.
    follower.state.leader.current_leader = leader.identity.peer_id;
    // The refusal goes on to elect another leader, whose outcome is no matter here.
    const Status handled = deliver(follower, gossip(message));
    // Only the duplicate round has to succeed; in the other, the made-up newest document cannot be
    // read as a block, which is the logged cause.
    if (newer == 9) {
      EXPECT_TRUE(handled.ok()) << handled.error();
    }
    EXPECT_EQ(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: Failed to deserialize block document"),
              newer == 10);
  }
}

TEST_F(TwoNodes, AFollowerHandedTheTurnWithTwoWaitingMakesTheNextBlock) {
  const chain::BlockMessage message = lead_one_block();
  // These two entries are put in directly, not delivered, so the follower has two waiting when it
  // takes the turn.
  follower.state.mempool.push_back(signed_transfer(sender, recipient.key, "0.5", "0.005", 3));
  follower.state.mempool.push_back(signed_transfer(sender, recipient.key, "0.5", "0.005", 4));
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_TRUE(follower.log.has("turn: Turn { shift: true, waiting: None }"));
  ASSERT_EQ(follower.network.published.size(), 1u);
  Result<wire::GossipMessage> next =
      wire::gossip_message_from_json(follower.network.published[0].payload);
  ASSERT_TRUE(next.ok());
  // The follower's own block follows block 2.
  EXPECT_EQ(std::get<chain::BlockMessage>(*next).block.header.number, 3);
}

TEST_F(TwoNodes, AFailedGenerationPutsTheTakenTransactionsBack) {
  // t1 appears twice; the block takes each hash once.
  leader.state.mempool = {t1, t2, t1};
  // Storing the block fails, so make_block has to hand back what it took.
  leader.faults->fail(store::Operation::insert_one, "Blocks");
  Status made = make_block(leader.world, leader.identity, leader.state.mempool,
                           leader.state.connected_relay, leader.state.leader, leader.state.turn);
  EXPECT_EQ(made.error(), kInsertBlockFailed);
  // Each hash was taken once; both come back to the front, in order.
  ASSERT_EQ(leader.state.mempool.size(), 2u);
  // The duplicate t1 is not restored; the two taken entries return to the front in their original
  // order.
  EXPECT_EQ(leader.state.mempool[0], t1);
  EXPECT_EQ(leader.state.mempool[1], t2);
}

TEST_F(TwoNodes, MakeBlockTakesTheFirstHundredAndEachHashOnce) {
  for (int i = 0; i < 150; ++i) {
    leader.state.mempool.push_back(signed_transfer(sender, recipient.key, "0.01", "0", 100 + i));
  }
  // A copy of the first entry at index 5 puts one hash twice among the first 100 entries, 151
  // entries in all.
  leader.state.mempool.insert(leader.state.mempool.begin() + 5, leader.state.mempool[0]);
  ASSERT_TRUE(make_block(leader.world, leader.identity, leader.state.mempool,
                         leader.state.connected_relay, leader.state.leader, leader.state.turn)
                  .ok());
  Result<wire::GossipMessage> message =
      wire::gossip_message_from_json(leader.network.published.back().payload);
  const chain::Block& block = std::get<chain::BlockMessage>(*message).block;
  EXPECT_EQ(block.body.transactions.size(), 99u);  // the first 100 entries held one hash twice
  // 151 - 100 = 51 entries remain; the copy shifted every later entry by one, so index 100 holds
  // salt 199, not 200.
  EXPECT_EQ(leader.state.mempool.size(), 51u);
  EXPECT_EQ(leader.state.mempool.front().data.salt, 100 + 99);
}

TEST_F(TwoNodes, PublicationFailureLeavesTheBlockStoredAndAppliedWithoutEvents) {
  leader.state.mempool = {t1, t2};
  // Only publishing fails: the block is still stored and applied, while the block and balance
  // events are not sent.
  leader.network.fail_publish = true;
  Status made = make_block(leader.world, leader.identity, leader.state.mempool,
                           leader.state.connected_relay, leader.state.leader, leader.state.turn);
  EXPECT_EQ(made.error(), kPublishFailed);
  EXPECT_EQ(store::get_last_block(leader.database)->value().header.number, 2);
  EXPECT_EQ(leader.balance_of(recipient.key).to_text(), "3.000000000000");
  EXPECT_TRUE(leader.events.named("block").empty());
  EXPECT_TRUE(leader.events.named("balance").empty());
  // The turn still passes to the follower, though no peer received the block.
  EXPECT_EQ(leader.state.leader.current_leader, follower.identity.peer_id);
}

// A copy of the leader's block with one thing changed, re-signed by `signer` when asked.
chain::Block resigned(chain::Block block, const testing::TestWallet& signer) {
  // The header hash is recomputed from the edited body and signed afresh, so a body change gets
  // past the hash and signature checks and reaches the check the case aims at.
  block.header.hash = chain::sha256_hex(chain::write_body_json(block.body));
  block.header.signature = chain::Sign{
      chain::Signature(*chain::sign_with_phrase(signer.phrase, block.header.hash)), signer.key};
  return block;
}

TEST_F(TwoNodes, ForgedBlocksAreRefusedWithTheirTexts) {
  const chain::BlockMessage message = lead_one_block();
  const chain::Block& good = message.block;
  const testing::TestWallet& leader_wallet = leader.wallet;

  struct Case {
    std::string name;
    chain::Block block;
    std::string text;
  };
  std::vector<Case> cases;
  {
    // One flipped signature byte, not re-signed, fails the signature check.
    chain::Block b = good;
    b.header.signature.signatgure.bytes[0] ^= 1;
    cases.push_back({"signature", b, std::string(kWrongSignature)});
  }
  {
    chain::Block b = good;
    // A previous hash other than the follower's last block gives the order message naming both
    // hashes.
    b.header.previous = std::string(64, 'a');
    cases.push_back({"previous", b,
                     "Block order problem!\n last block hash is: " + first_block.header.hash +
                         "\n new block prev hash is: " + std::string(64, 'a')});
  }
  {
    chain::Block b = good;
    // Pointing at the genesis marker again is refused the same way once a first block is stored.
    b.header.previous = std::string(chain::kGenesisPrevious);
    cases.push_back({"genesis", b,
                     "Block order problem!\n last block hash is: " + first_block.header.hash +
                         "\n new block prev hash is: " + std::string(chain::kGenesisPrevious)});
  }
  {
    chain::Block b = good;
    // Number 7 does not follow the stored block 1.
    b.header.number = 7;
    cases.push_back({"number", b, std::string(kWrongNumber)});
  }
  {
    // The header carries block 1's hash while the signature covers the body's real hash, so only
    // the header hash disagrees with the body.
    chain::Block b = good;
    b.header.hash = first_block.header.hash;
    b.header.signature =
        chain::Sign{chain::Signature(*chain::sign_with_phrase(
                        leader_wallet.phrase, chain::sha256_hex(chain::write_body_json(b.body)))),
                    leader_wallet.key};
    cases.push_back({"header hash", b, std::string(kWrongBlockHash)});
  }
  {
    chain::Block b = good;
    // Validly signed by wallet 30, which is not the sending validator's wallet.
    cases.push_back({"signer", resigned(b, test_wallet(30)), std::string(kWrongSigner)});
  }
  {
    chain::Block b = good;
    // One unit in the 13th decimal place over the 50 that block 2 may pay.
    b.body.coinbase.data.reward.data.value = amount("50.0000000000001");
    cases.push_back({"reward", resigned(b, leader_wallet), std::string(kWrongReward)});
  }
  {
    chain::Block b = good;
    // A merkel root that does not match the body's transaction hashes.
    b.body.coinbase.merkel = std::string(64, '0');
    cases.push_back({"merkel", resigned(b, leader_wallet), std::string(kWrongMerkel)});
  }
  {
    chain::Block b = good;
    // Fees of 0.04 against the 0.03 the two transfers pay; a relay share of 0.016 against half of
    // 0.03 is refused with the same text below.
    b.body.coinbase.data.fees = amount("0.04");
    cases.push_back({"fees", resigned(b, leader_wallet), std::string(kWrongFees)});
  }
  {
    chain::Block b = good;
    b.body.coinbase.data.relay_fee.data.value = amount("0.016");
    cases.push_back({"relay share", resigned(b, leader_wallet), std::string(kWrongFees)});
  }
  {
    // A payout minted in the body: from "Coinbase", no signature needed, credited on application.
    chain::Block b = good;
    chain::Transaction mint;
    mint.data = chain::TrxData{std::string(chain::kCoinbaseSender), leader_wallet.key,
                               amount("1000"), amount("0"), 5};
    mint.hash = chain::sha256_hex(chain::write_trx_data_json(mint.data));
    b.body.transactions.push_back(mint);
    cases.push_back({"minting payout", resigned(b, leader_wallet), std::string(kCoinbaseInBody)});
  }
  {
    chain::Block b = good;
    // A coinbase size of 2^63, which the stored form cannot hold.
    b.body.coinbase.size = std::uint64_t{1} << 63;
    cases.push_back({"size", resigned(b, leader_wallet), std::string(kUnstorableBlock)});
  }
  for (Case& c : cases) {
    TestNode& node = follower;
    // Each case starts from the same mempool, as validation takes entries out of it.
    node.state.mempool = {t1, t2};
    std::vector<AdmittedReciept> admitted;
    // The actual leader is the expected sender, so each case is refused only for what it changed.
    Status checked =
        validate_block(c.block, node.world, node.state.mempool, leader.identity.peer_id, admitted);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), c.text) << c.name;
  }
  // Nothing of it reached the wallets.
  EXPECT_EQ(follower.balance_of(leader.wallet.key).to_text(), "50.000000000000");
  EXPECT_EQ(follower.balance_of(recipient.key).to_text(), "0.000000000000");
  // Refusals are logged too; a body transaction's refusal carries the "Transaction validation
  // error: " prefix.
  EXPECT_TRUE(follower.log.has(std::string(kWrongSignature)));
  EXPECT_TRUE(follower.log.has("Transaction validation error: " + std::string(kCoinbaseInBody)));
}

TEST_F(TwoNodes, ABodySignatureIsJudgedInItsPlaceAmongTheChecks) {
  // The body's signatures are checked together up front; their verdicts must still come out in
  // body order, after the earlier transactions' debits, whichever worker checked them.
  chain::BlockMessage message = lead_one_block();
  chain::Transaction t3 =
      signed_transfer(sender, recipient.key, "3.000000000000", "0.030000000000", 3);
  chain::Transaction forged = t2;
  forged.sign.signatgure.bytes[5] ^= 1;
  // t1, a t2 with one signature byte flipped, t3, then 36 tiny transfers with salts 4 to 39: 39
  // transactions, giving the up-front signature checks many to share out.
  std::vector<chain::Transaction> body = {t1, forged, t3};
  for (int i = 4; i < 40; ++i) {
    body.push_back(signed_transfer(sender, recipient.key, "0.000000000001", "0", i));
  }
  message.block.body.transactions = body;
  message.block = resigned(message.block, leader.wallet);
  // An empty mempool, so every body transaction is new to the follower and admission debits it.
  follower.state.mempool.clear();
  std::vector<AdmittedReciept> admitted;
  Status checked = validate_block(message.block, follower.world, follower.state.mempool,
                                  leader.identity.peer_id, admitted);
  // The forged second transaction decides the verdict whatever order the signatures were checked
  // in; t3 and the tiny transfers are never admitted.
  EXPECT_EQ(checked.error(), kSignatureProblem);
  EXPECT_TRUE(follower.log.has("Transaction validation error: " + std::string(kSignatureProblem)));
  // t1 alone was admitted and debited; it waits in the mempool again.
  EXPECT_EQ(follower.balance_of(sender.key).to_text(), "8.990000000000");
  ASSERT_EQ(follower.state.mempool.size(), 1u);
  EXPECT_EQ(follower.state.mempool[0], t1);
}

TEST_F(TwoNodes, ARefusedBlockKeepsItsMempoolEntriesOutAndItsNewDebits) {
  chain::BlockMessage message = lead_one_block();
  // Wrong fees are only found after the body's transactions have been admitted.
  message.block.body.coinbase.data.fees = amount("1");
  message.block = resigned(message.block, leader.wallet);
  follower.state.mempool = {t1};  // t2 is new to the follower
  std::vector<AdmittedReciept> admitted;
  Status checked = validate_block(message.block, follower.world, follower.state.mempool,
                                  leader.identity.peer_id, admitted);
  EXPECT_EQ(checked.error(), kWrongFees);
  // t1 left the mempool for good; t2 was admitted (and debited) on the way and joins it.
  ASSERT_EQ(follower.state.mempool.size(), 1u);
  EXPECT_EQ(follower.state.mempool[0], t2);
  // 10 - 2.02 = 7.98 is t2's debit alone, as t1 was placed in the mempool directly and never
  // admitted here; the refused block credits nobody.
  EXPECT_EQ(follower.balance_of(sender.key).to_text(), "7.980000000000");
  EXPECT_EQ(follower.balance_of(recipient.key).to_text(), "0.000000000000");
  // Its receipt is pending, as for a transfer that came by gossip.
  const std::vector<std::string> lines = reciept_lines(follower);
  ASSERT_EQ(lines.size(), 2u);  // the first block's reward, then t2
  EXPECT_NE(lines[1].find(t2.hash), std::string::npos);
  EXPECT_NE(lines[1].find("\"Pending\""), std::string::npos);
}

// Whichever write of the storing fails, the block leaves nothing behind: not stored, nothing
// credited, the debits and receipts of the transfers first seen in it undone, and the mempool
// entries it held given back. Delivered again once the store works, it is taken as any block.
TEST_F(TwoNodes, AValidBlockThatCannotBeStoredLeavesNothingBehind) {
  // nth_call counts calls of that operation on that collection from 1, so the coinbase receipt
  // case fails the third receipt insert.
  struct Case {
    std::string name;
    store::Operation operation;
    std::string_view collection;
    std::uint64_t nth_call;
    std::string_view text;  // the failing step's own
  };
  const Case cases[] = {
      {"block", store::Operation::insert_one, kBlocksCollection, 1, kInsertBlockFailed},
      {"waiting count", store::Operation::update_one, kValidatorsCollection, 1,
       kUpdateWaitingFailed},
      {"first receipt", store::Operation::insert_one, kRecieptsCollection, 1, kInsertRecieptFailed},
      {"coinbase receipt", store::Operation::insert_one, kRecieptsCollection, 3,
       kInsertRecieptFailed},
      {"confirmation", store::Operation::update_many, kRecieptsCollection, 1, kUpdateRecieptFailed},
  };
  ASSERT_TRUE(deliver(follower, gossip(t1)).ok());  // t2 is new to the follower
  const chain::BlockMessage message = lead_one_block();
  // Before the block the follower holds the first block's reward receipt and t1's pending receipt.
  const std::vector<std::string> reciepts_before = reciept_lines(follower);
  ASSERT_EQ(reciepts_before.size(), 2u);  // the first block's reward, then t1 pending
  // Faults are cleared first so exactly one write fails, and the same message is delivered in
  // every round, so each failed round must leave a state from which the next starts afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    follower.faults->clear();
    follower.faults->fail(c.operation, c.collection, c.nth_call);
    // A failed write returns its own step's text from deliver, whereas refused blocks elsewhere
    // are handled without error.
    EXPECT_EQ(deliver(follower, gossip(message)).error(), c.text);
    EXPECT_EQ(store::get_last_block(follower.database)->value().header.number, 1);
    EXPECT_EQ(follower.balance_of(sender.key).to_text(), "8.990000000000");  // t1's debit only
    EXPECT_EQ(follower.balance_of(recipient.key).to_text(), "0.000000000000");
    EXPECT_EQ(follower.balance_of(leader.wallet.key).to_text(), "50.000000000000");
    EXPECT_EQ(follower.balance_of(relay_wallet.key).to_text(), "0.000000000000");
    EXPECT_EQ(reciept_lines(follower), reciepts_before);
    // The leader's waiting count is back at 1, its value before the block.
    EXPECT_EQ(waiting_counts(follower)[leader.identity.peer_id.to_text()], 1);
    // t1 is back in the mempool; t2, first seen in the block, is not.
    EXPECT_EQ(follower.state.mempool, (Mempool{t1}));
    EXPECT_FALSE(follower.log.has("Block inserted from " + leader.identity.peer_id.to_text()));
  }
  follower.faults->clear();
  // With the store working, the same block is taken as usual and the follower ends like the
  // leader.
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_EQ(store::get_last_block(follower.database)->value().header.number, 2);
  for (const chain::WalletKey& key :
       {sender.key, recipient.key, leader.wallet.key, relay_wallet.key}) {
    EXPECT_EQ(follower.balance_of(key), leader.balance_of(key)) << key.to_text();
  }
  EXPECT_EQ(reciept_lines(follower), reciept_lines(leader));
  EXPECT_TRUE(follower.state.mempool.empty());
}

// The next block is made from the front of the mempool, so a block that cannot be stored gives
// each entry its validation took back in its place: the mempool is as it was, order included.
// A transfer first seen in the block (t2) stays out of it, as its debit is undone.
TEST_F(TwoNodes, AValidBlockThatCannotBeStoredPutsEachMempoolEntryBackInItsPlace) {
  const chain::Transaction t3 =
      signed_transfer(sender, recipient.key, "3.000000000000", "0.030000000000", 3);
  const chain::Transaction t4 =
      signed_transfer(sender, recipient.key, "0.500000000000", "0.005000000000", 4);
  // Only hashes and their order are compared.
  const auto hashes_of = [](const Mempool& mempool) {
    std::vector<std::string> hashes;
    for (const chain::Transaction& entry : mempool) hashes.push_back(entry.hash);
    return hashes;
  };
  // Arrivals in this order make the mempool t3, t1, t4.
  for (const chain::Transaction& arrival : {t3, t1, t4}) {
    ASSERT_TRUE(deliver(follower, gossip(arrival)).ok());
  }
  ASSERT_EQ(hashes_of(follower.state.mempool), hashes_of({t3, t1, t4}));
  struct Case {
    std::string name;
    Mempool mempool;  // in arrival order
    std::vector<chain::Transaction> body;
  };
  const Case cases[] = {
      {"the later arrival and a new one", {t3, t1}, {t1, t2}},
      {"both, in the other order", {t3, t1}, {t1, t3}},
      {"the ends around one the block lacks", {t3, t1, t4}, {t4, t2, t3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the mempool itself, so no case depends on the one before.
    follower.state.mempool = c.mempool;
    // The block is built on the leader from the given body, and the follower is set to fail its
    // first block insert.
    Result<chain::Block> block =
        build_block(c.body, leader.world, leader.identity, leader.state.connected_relay);
    ASSERT_TRUE(block.ok()) << block.error();
    follower.faults->clear();
    follower.faults->fail(store::Operation::insert_one, kBlocksCollection, 1);
    // The message names the follower as next leader; after the failed insert the mempool must hold
    // the same hashes in the same order.
    EXPECT_EQ(
        deliver(follower, gossip(chain::BlockMessage{*block, follower.identity.peer_id})).error(),
        kInsertBlockFailed);
    EXPECT_EQ(hashes_of(follower.state.mempool), hashes_of(c.mempool));
  }
  // Where the writes of a refused block are undone, so are the entries its validation appended.
  follower.faults->clear();
  // Here the block is refused rather than unstorable; the overload with MempoolChanges records
  // what validation did to the mempool.
  follower.state.mempool = {t3, t1};
  Result<chain::Block> refused =
      build_block({t1, t2}, leader.world, leader.identity, leader.state.connected_relay);
  ASSERT_TRUE(refused.ok()) << refused.error();
  refused->body.coinbase.data.fees = amount("1");
  MempoolChanges changes;
  std::vector<AdmittedReciept> admitted;
  EXPECT_EQ(validate_block(resigned(*refused, leader.wallet), follower.world,
                           follower.state.mempool, leader.identity.peer_id, admitted, changes)
                .error(),
            kWrongFees);
  // Validation took t1 out of its place and appended t2; undoing the recorded changes puts t1 back
  // and takes t2 out.
  ASSERT_EQ(hashes_of(follower.state.mempool), hashes_of({t3, t2}));
  undo_mempool_changes(follower.state.mempool, changes);
  EXPECT_EQ(hashes_of(follower.state.mempool), hashes_of({t3, t1}));
}

// A signed block of the current leader whose coinbase size the stored form cannot hold is a wrong
// block: refused before anything is written, its leader taken out, and the node goes on to take
// the next leader's block.
TEST_F(TwoNodes, ABlockTooLargeToStoreIsRefusedAndTheNextGoodBlockIsTaken) {
  // A third validator with the same relay and block 1, known to the follower at waiting 0; the
  // follower's own count is raised to 5 so that, once the leader is out, the third node is elected
  // rather than the follower.
  TestNode third{3, 3};
  third.use_relay(9, relay_wallet);
  ASSERT_TRUE(insert_block(first_block, third.database).ok());
  follower.add_validator(third.identity.peer_id, third.wallet.key, 0);
  ASSERT_TRUE(set_validator_waiting(follower.database, follower.identity.peer_id, 5).ok());

  chain::BlockMessage message = lead_one_block();
  // The size is changed only in the copy delivered to the follower and re-signed, so the signature
  // still holds.
  message.block.body.coinbase.size = std::uint64_t{1} << 63;
  message.block = resigned(message.block, leader.wallet);
  // Handled without error: a wrong block is dealt with by the follower, not reported to the
  // caller.
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_TRUE(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: " + std::string(kUnstorableBlock)));
  EXPECT_EQ(store::get_last_block(follower.database)->value().header.number, 1);
  // The sender is still at 10: the block's transfers were never admitted, as it was refused before
  // anything was written.
  EXPECT_EQ(follower.balance_of(sender.key).to_text(), "10.000000000000");
  EXPECT_EQ(follower.balance_of(recipient.key).to_text(), "0.000000000000");
  EXPECT_EQ(follower.balance_of(leader.wallet.key).to_text(), "50.000000000000");
  EXPECT_EQ(follower.balance_of(relay_wallet.key).to_text(), "0.000000000000");
  EXPECT_EQ(reciept_lines(follower).size(), 1u);
  EXPECT_TRUE(follower.state.mempool.empty());
  EXPECT_EQ(waiting_counts(follower).count(leader.identity.peer_id.to_text()), 0u);
  ASSERT_EQ(follower.state.leader.current_leader, third.identity.peer_id);

  // The third node builds block 2 on its own copy of block 1; the follower now expects it from the
  // third node and stores it.
  Result<chain::Block> next =
      generate_block({}, third.world, third.identity, third.state.connected_relay);
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_TRUE(
      deliver(follower, gossip(chain::BlockMessage{*next, follower.identity.peer_id})).ok());
  EXPECT_TRUE(follower.log.has("Block inserted from " + third.identity.peer_id.to_text()));
  EXPECT_EQ(store::get_last_block(follower.database)->value().header.hash, next->header.hash);
  // The third node's wallet is credited the 50 reward of its block.
  EXPECT_EQ(follower.balance_of(third.wallet.key).to_text(), "50.000000000000");
}

// Once the block is stored its transactions are in the chain, whatever fails after: a failed
// receipt write leaves them out of the mempool, and the next block takes only newer ones.
TEST_F(TwoNodes, TheTransactionsOfAStoredBlockStayOutOfTheMempoolWhenItsReceiptsFail) {
  struct Case {
    std::string name;
    store::Operation operation;
    std::string text;
  };
  const Case cases[] = {
      {"coinbase receipt", store::Operation::insert_one, std::string(kInsertRecieptFailed)},
      {"confirmation", store::Operation::update_many, std::string(kUpdateRecieptFailed)},
  };
  // Salts 10 to 13 keep each round's transfers new; number tracks the expected height, 2 then 3.
  std::int32_t salt = 10;
  std::int64_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mempool taken = {signed_transfer(sender, recipient.key, "0.1", "0.001", salt++),
                           signed_transfer(sender, recipient.key, "0.1", "0.001", salt++)};
    leader.state.mempool = taken;
    leader.faults->clear();
    // The failing receipt write comes after the block is stored, as the checks below show.
    leader.faults->fail(c.operation, kRecieptsCollection, 1);
    EXPECT_EQ(make_block(leader.world, leader.identity, leader.state.mempool,
                         leader.state.connected_relay, leader.state.leader, leader.state.turn)
                  .error(),
              c.text);
    Result<std::optional<chain::Block>> stored = store::get_last_block(leader.database);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ((*stored)->header.number, ++number);
    // The stored body is exactly what was taken, and none of it returns to the mempool.
    EXPECT_EQ((*stored)->body.transactions, taken);
    EXPECT_TRUE(leader.state.mempool.empty());
  }
  leader.faults->clear();
  const Mempool newer = {t1, t2};
  leader.state.mempool = newer;
  ASSERT_TRUE(make_block(leader.world, leader.identity, leader.state.mempool,
                         leader.state.connected_relay, leader.state.leader, leader.state.turn)
                  .ok());
  // The next block holds only the newer transfers, none from the failed rounds.
  EXPECT_EQ(store::get_last_block(leader.database)->value().body.transactions, newer);
}

TEST_F(TwoNodes, ABadBlockFromTheCurrentLeaderTakesItOutAndElectsAgain) {
  chain::BlockMessage message = lead_one_block();
  // A reward of 60 where 50 is due, re-signed so it passes the signature checks.
  message.block.body.coinbase.data.reward.data.value = amount("60");
  message.block = resigned(message.block, leader.wallet);
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_TRUE(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: " + std::string(kWrongReward)));
  // The leader left the validators and one outnodes record was written for it.
  EXPECT_TRUE(waiting_counts(follower).count(leader.identity.peer_id.to_text()) == 0);
  EXPECT_EQ(follower.all(kOutnodesCollection).size(), 1u);
  // The transfers the block held were admitted during its check and joined the mempool; the
  // follower, the only validator left, leads now and makes block 2 from them at once.
  EXPECT_TRUE(follower.state.turn.shift);
  // t1 and t2, admitted while the block was checked, now wait in the follower's mempool; holding
  // the turn with two waiting, it publishes its own block 2 at once.
  ASSERT_EQ(follower.network.published.size(), 1u);
  Result<wire::GossipMessage> made =
      wire::gossip_message_from_json(follower.network.published[0].payload);
  const chain::Block& block = std::get<chain::BlockMessage>(*made).block;
  EXPECT_EQ(block.header.number, 2);
  EXPECT_EQ(block.header.validator, follower.identity.peer_id);
  EXPECT_EQ(block.body.transactions, (std::vector<chain::Transaction>{t1, t2}));
  EXPECT_TRUE(follower.state.mempool.empty());
  // The follower's balances match those the leader's valid block would have given.
  EXPECT_EQ(follower.balance_of(sender.key).to_text(), "6.970000000000");
  EXPECT_EQ(follower.balance_of(recipient.key).to_text(), "3.000000000000");
}

TEST_F(TwoNodes, ABadBlockFromAnotherSenderTakesOnlyThatSenderOut) {
  chain::BlockMessage message = lead_one_block();
  // Peer 5, which is not in the follower's validator set, is the current leader with ten seconds
  // left.
  follower.state.leader.current_leader = test_peer_id(5);
  follower.state.leader.deadline = follower.clock.now() + std::chrono::seconds(10);  // D = 10
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_TRUE(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: " + std::string(kNotLeader)));
  // Only the follower remains in the set.
  EXPECT_EQ(waiting_counts(follower).size(), 1u);
  EXPECT_EQ(follower.state.leader.current_leader, test_peer_id(5));  // nobody elected
}

TEST_F(TwoNodes, ABadBlockFromAnotherSenderAddsNothingOnceOutnodesIsFull) {
  // Any key can sign a block, so the records of refused senders are bounded like the membership
  // messages'; the sender leaves the set all the same.
  chain::BlockMessage message = lead_one_block();
  // A bound of one, already reached by a record for peer 6 written straight into the collection.
  follower.state.bounds.outnodes = 1;
  ASSERT_TRUE(follower.raw.collection(kOutnodesCollection)
                  .insert_one(peerid_document(test_peer_id(6)))
                  .ok());
  follower.state.leader.current_leader = test_peer_id(5);
  follower.state.leader.deadline = follower.clock.now() + std::chrono::seconds(10);
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_TRUE(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: " + std::string(kNotLeader)));
  // No record is added for the refused sender, yet it still leaves the validators, and its " left"
  // status is the only status sent.
  EXPECT_EQ(follower.all(kOutnodesCollection).size(), 1u);
  EXPECT_EQ(waiting_counts(follower).count(leader.identity.peer_id.to_text()), 0u);
  EXPECT_EQ(follower.events.named("status"),
            (std::vector<testing::Event>{
                {"status", "\"" + leader.identity.peer_id.to_text() + " left\""}}));
  // rfind at position 0 is a starts-with check; the full collection is logged exactly once.
  EXPECT_EQ(std::count_if(follower.log.lines.begin(), follower.log.lines.end(),
                          [](const std::string& line) {
                            return line.rfind(std::string(kCollectionFull) + "outnodes", 0) == 0;
                          }),
            1);
}

// Every way a validator is taken out takes it out of `validators` with its " left" status, also
// once `outnodes` is full (here of made-up peers' records); only the record is then left out.
// Otherwise this node would go on electing a validator the others have dropped.
enum class TakenOut { by_outnode, by_block_of_another_sender, by_block_of_the_leader, timed_out };

// The TwoNodes fixture, run once for each way of taking a validator out.
class TakenOutBeyondTheBound : public TwoNodes, public ::testing::WithParamInterface<TakenOut> {};

TEST_P(TakenOutBeyondTheBound, TheValidatorLeavesTheSetAndOutnodesStaysAtItsBound) {
  const std::string taken_out = leader.identity.peer_id.to_text();
  // Two Outnode messages for made-up peers 6 and 7 fill outnodes to its bound of 2 before the
  // validator is taken out.
  follower.state.bounds.outnodes = 2;
  for (int seed : {6, 7}) {
    ASSERT_TRUE(deliver(follower, gossip(wire::Outnode{test_peer_id(seed), false})).ok());
  }
  ASSERT_EQ(follower.all(kOutnodesCollection).size(), 2u);
  switch (GetParam()) {
    case TakenOut::by_outnode:
      ASSERT_TRUE(deliver(follower, gossip(wire::Outnode{leader.identity.peer_id, false})).ok());
      break;
    case TakenOut::by_block_of_another_sender: {
      const chain::BlockMessage message = lead_one_block();
      follower.state.leader.current_leader = test_peer_id(5);
      follower.state.leader.deadline = follower.clock.now() + std::chrono::seconds(10);
      ASSERT_TRUE(deliver(follower, gossip(message)).ok());
      break;
    }
    case TakenOut::by_block_of_the_leader: {
      chain::BlockMessage message = lead_one_block();
      message.block.body.coinbase.data.reward.data.value = amount("60");
      message.block = resigned(message.block, leader.wallet);
      ASSERT_TRUE(deliver(follower, gossip(message)).ok());
      break;
    }
    case TakenOut::timed_out:
      // No window pending and a deadline already one second past; the transfers arriving
      // afterwards make the follower log the timeout.
      follower.state.leader.window_pending = false;
      follower.state.leader.deadline = follower.clock.now() - std::chrono::seconds(1);
      ASSERT_TRUE(deliver(follower, gossip(t1)).ok());
      ASSERT_TRUE(deliver(follower, gossip(t2)).ok());
      ASSERT_TRUE(follower.log.has(kLeaderTimedOut));
      break;
  }
  EXPECT_EQ(waiting_counts(follower).count(taken_out), 0u);
  const std::vector<testing::Event> statuses = follower.events.named("status");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      testing::Event{"status", "\"" + taken_out + " left\""}),
            statuses.end());
  // Still two records, and exactly one full-collection log line, whichever path was taken.
  EXPECT_EQ(follower.all(kOutnodesCollection).size(), 2u);
  EXPECT_EQ(std::count_if(follower.log.lines.begin(), follower.log.lines.end(),
                          [](const std::string& line) {
                            return line.rfind(std::string(kCollectionFull) + "outnodes", 0) == 0;
                          }),
            1);
}

// Indexes by the enumerator's value, so the names must stay in the enum's order.
std::string taken_out_name(const ::testing::TestParamInfo<TakenOut>& info) {
  const char* names[] = {"ByOutnode", "ByBlockOfAnotherSender", "ByBlockOfTheLeader", "TimedOut"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryPath, TakenOutBeyondTheBound,
                         ::testing::Values(TakenOut::by_outnode,
                                           TakenOut::by_block_of_another_sender,
                                           TakenOut::by_block_of_the_leader, TakenOut::timed_out),
                         taken_out_name);

TEST_F(TwoNodes, ABlockFromTheWrongLeaderNearTheDeadlineTriggersAReElection) {
  chain::BlockMessage message = lead_one_block();
  const chain::PeerId absent = test_peer_id(5);
  // Peer 5 joins the set at waiting 0 and is the current leader, but its time is almost up.
  follower.add_validator(absent, test_wallet(5).key, 0);
  follower.state.leader.current_leader = absent;
  follower.state.leader.deadline = follower.clock.now() + std::chrono::milliseconds(9500);  // D = 9
  // The absent leader leaves; among the leader (1) and the follower (0) the follower leads, so
  // the second check refuses the block as well.
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  // Two records: the absent leader taken out by the re-election, and the sender of the refused
  // block.
  EXPECT_EQ(follower.all(kOutnodesCollection).size(), 2u);
  EXPECT_TRUE(follower.log.has("wrong block recieved from " + leader.identity.peer_id.to_text() +
                               ", cause: " + std::string(kNotLeader)));
}

TEST_F(TwoNodes, AReElectionThatNamesTheSenderStoresItsBlock) {
  chain::BlockMessage message = lead_one_block();
  const chain::PeerId absent = test_peer_id(5);
  follower.add_validator(absent, test_wallet(5).key, 0);
  // Follower 9, leader 0: after the missed deadline the re-election names the sender, peer 1.
  ASSERT_TRUE(set_validator_waiting(follower.database, follower.identity.peer_id, 9).ok());
  ASSERT_TRUE(set_validator_waiting(follower.database, leader.identity.peer_id, 0).ok());
  follower.state.leader.current_leader = absent;
  follower.state.leader.deadline = follower.clock.now() - std::chrono::seconds(3);
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  // The block is stored, though the usual "Block inserted from" line is not logged on this path.
  EXPECT_EQ(store::get_last_block(follower.database)->value().header.number, 2);
  EXPECT_FALSE(follower.log.has("Block inserted from " + leader.identity.peer_id.to_text()));
  // The next leader comes from the block message.
  EXPECT_EQ(follower.state.leader.current_leader, message.next_leader);
}

TEST_F(TwoNodes, TheFirstBlockAfterSynchronisingIsAwaited) {
  follower.state.awaiting_first_block = true;
  follower.state.sync_announcement_pending = true;
  chain::BlockMessage message = lead_one_block();
  chain::BlockMessage wrong = message;
  // A previous hash that does not match block 1 is refused while the first block is awaited, with
  // its own text.
  wrong.block.header.previous = std::string(64, 'b');
  EXPECT_EQ(deliver(follower, gossip(wrong)).error(), kFirstBlockNotMatch);

  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  EXPECT_FALSE(follower.state.awaiting_first_block);
  EXPECT_FALSE(follower.state.sync_announcement_pending);
  // Taking the first block ends the wait and sends one request, carrying a SyncMessage, to peer 9,
  // the relay given in SetUp.
  ASSERT_EQ(follower.network.requests.size(), 1u);
  EXPECT_EQ(follower.network.requests[0].peer, test_peer_id(9));
  EXPECT_NE(follower.network.requests[0].json.find("\"SyncMessage\""), std::string::npos);
  EXPECT_TRUE(follower.state.turn.shift);  // named as the next leader, but makes no block now
  EXPECT_TRUE(follower.network.published.empty());
}

TEST_F(TwoNodes, BlocksBeforeSynchronisingAreKeptUnchecked) {
  // Before synchronising, arriving blocks are kept as they are, even one whose previous hash is
  // garbage.
  follower.state.synced = false;
  chain::BlockMessage message = lead_one_block();
  message.block.header.previous = "garbage";
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  ASSERT_EQ(follower.state.pending_blocks.size(), 1u);
  EXPECT_EQ(follower.state.pending_blocks[0], message.block);
  // Its own block is dropped once synchronised, before any database access.
  follower.state.synced = true;
  message.block.header.validator = follower.identity.peer_id;
  ASSERT_TRUE(deliver(follower, gossip(message)).ok());
  // Still one pending block.
  EXPECT_EQ(follower.state.pending_blocks.size(), 1u);
}

}  // namespace
}  // namespace qv::consensus
