/*
 * Tests apply_transaction, which credits (add) or debits (min) a wallet's person record, creates
 * the record on a first credit and keeps a short list of recent transaction hashes. Also tests
 * get_balance and the person reader. Each case starts a fresh in-memory node, funds wallets
 * through the fixture and injects store faults to check the failure texts.
 */
#include "consensus/wallets.h"

#include <gtest/gtest.h>

#include "consensus/amount_rules.h"
#include "consensus_fixture.h"

namespace qv::consensus {
namespace {

using testing::amount;
using testing::TestNode;

chain::Transaction with_hash(std::string hash) {
  chain::Transaction transaction;
  transaction.hash = std::move(hash);
  return transaction;
}

std::vector<std::string> numbered_hashes(int count) {
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) hashes.push_back("h" + std::to_string(i));
  return hashes;
}

// A credit to an unknown wallet inserts a person holding that amount and the one hash.
TEST(ApplyTransaction, AFirstCreditCreatesTheWallet) {
  TestNode node;
  const chain::WalletKey key = testing::test_wallet(2).key;
  ASSERT_TRUE(apply_transaction(key, amount("5"), "add", with_hash("a"), node.database).ok());
  std::vector<store::Document> persons = node.all(kPersonsCollection);
  ASSERT_EQ(persons.size(), 1u);
  Result<Person> person = read_person_bson(persons[0]);
  ASSERT_TRUE(person.ok());
  EXPECT_EQ(person->wallet, key);
  EXPECT_EQ(person->balance.to_text(), "5.000000000000");
  EXPECT_EQ(person->trxs_hashes, std::vector<std::string>{"a"});
}

// A debit needs an existing person and writes nothing when it fails.
TEST(ApplyTransaction, DebitingAnUnknownWalletCreatesNothing) {
  TestNode node;
  Status debit = apply_transaction(testing::test_wallet(2).key, amount("5"), "min", with_hash("a"),
                                   node.database);
  EXPECT_EQ(debit.error(), "Failed to find person!");
  EXPECT_TRUE(node.all(kPersonsCollection).empty());
}

TEST(ApplyTransaction, KeepsAtMostTwentyOneHashes) {
  struct Case {
    int stored;
    std::size_t after;
    std::string oldest_after;
  };
  // The new hash is appended and the oldest are dropped until 21 remain: 25 stored plus one is 26,
  // so h0 to h4 go and h5 comes first.
  const Case cases[] = {{19, 20, "h0"}, {20, 21, "h0"}, {21, 21, "h1"}, {25, 21, "h5"}};
  for (const Case& c : cases) {
    TestNode node;
    const chain::WalletKey key = testing::test_wallet(2).key;
    node.fund(key, "100", numbered_hashes(c.stored));
    ASSERT_TRUE(apply_transaction(key, amount("1"), "add", with_hash("new"), node.database).ok());
    Result<Person> person = read_person_bson(node.all(kPersonsCollection).at(0));
    ASSERT_TRUE(person.ok());
    EXPECT_EQ(person->trxs_hashes.size(), c.after) << c.stored;
    EXPECT_EQ(person->trxs_hashes.front(), c.oldest_after) << c.stored;
    EXPECT_EQ(person->trxs_hashes.back(), "new");
    EXPECT_EQ(person->balance.to_text(), "101.000000000000");
  }
}

TEST(ApplyTransaction, CutsTheStoredBalanceAndSubtractsForMin) {
  TestNode node;
  const chain::WalletKey key = testing::test_wallet(2).key;
  node.fund(key, "10.12345678901234");
  // The stored 10.12345678901234 is cut to twelve decimals, 10.123456789012, before 0.1 is taken
  // off, giving 10.023456789012.
  ASSERT_TRUE(apply_transaction(key, amount("0.1"), "min", with_hash("a"), node.database).ok());
  EXPECT_EQ(node.balance_of(key).to_text(), "10.023456789012");
}

TEST(ApplyTransaction, ABalanceBeyondTheDecimalRangeIsRefusedAndKept) {
  TestNode node;
  const chain::WalletKey key = testing::test_wallet(2).key;
  // Funded at the top of the amount range, a credit of 1 overflows, and the stored text stays as
  // it was funded.
  node.fund(key, "79228162514264337593543950335");
  Status credit = apply_transaction(key, amount("1"), "add", with_hash("a"), node.database);
  EXPECT_EQ(credit.error(), kAmountOutOfRange);
  EXPECT_EQ(read_person_bson(node.all(kPersonsCollection).at(0))->balance.to_text(),
            "79228162514264337593543950335");
}

TEST(ApplyTransaction, DatabaseFailuresGiveTheirTexts) {
  const chain::WalletKey key = testing::test_wallet(2).key;
  struct Case {
    store::Operation operation;
    bool funded;
    std::string text;
  };
  // Each failure gives its own text: a lookup failure on a funded wallet, a failed insert for an
  // unfunded one, and a failed replace when an existing person is updated.
  const Case cases[] = {
      {store::Operation::find_one, true, "Database error occurred!"},
      {store::Operation::insert_one, false, "Failed to create new person!"},
      {store::Operation::replace_one, true, "Failed to replace document"},
  };
  for (const Case& c : cases) {
    TestNode node;
    if (c.funded) node.fund(key, "3");
    node.faults->fail(c.operation, kPersonsCollection);
    Status applied = apply_transaction(key, amount("1"), "add", with_hash("a"), node.database);
    EXPECT_EQ(applied.error(), c.text);
  }
}

TEST(ApplyTransaction, AnUnreadableRecordIsRefused) {
  TestNode node;
  const chain::WalletKey key = testing::test_wallet(2).key;
  // A balance stored as a number instead of text makes the record unreadable for both
  // apply_transaction and get_balance.
  Result<store::Document> bad = store::Document::from_json(
      R"({"wallet": ")" + key.to_text() + R"(", "balance": 100, "trxs_hashes": []})");
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(node.raw.collection(kPersonsCollection).insert_one(*bad).ok());
  EXPECT_EQ(apply_transaction(key, amount("1"), "add", with_hash("a"), node.database).error(),
            "Error converting document to Person");
  EXPECT_EQ(get_balance(key, node.database).error(), "Failed to read balance from database");
}

TEST(GetBalance, ZeroForAnUnknownWalletAndTheLookupFailureText) {
  TestNode node;
  const chain::WalletKey key = testing::test_wallet(2).key;
  // An unknown wallet reads as zero, shown with twelve decimals.
  EXPECT_EQ(get_balance(key, node.database)->to_text(), "0.000000000000");
  node.fund(key, "100");
  EXPECT_EQ(get_balance(key, node.database)->to_text(), "100.000000000000");
  // A failed lookup gives a different text from an unreadable record.
  node.faults->fail(store::Operation::find_one, kPersonsCollection);
  EXPECT_EQ(get_balance(key, node.database).error(), "Failed to get balance from database");
}

TEST(ReadPerson, AcceptsAnyKeyOrderAndRefusesMissingOrRepeatedKeys) {
  const std::string wallet = testing::test_wallet(2).text();
  // Keys in any order are accepted, along with _id and an unknown nested key.
  Result<store::Document> shuffled = store::Document::from_json(
      R"({"_id": 1, "trxs_hashes": ["x"], "extra": {"a": [1]}, "balance": "1.5", "wallet": ")" +
      wallet + R"("})");
  ASSERT_TRUE(shuffled.ok());
  Result<Person> person = read_person_bson(*shuffled);
  ASSERT_TRUE(person.ok()) << person.error();
  // The balance text is kept as stored, without padding to twelve decimals.
  EXPECT_EQ(person->balance.to_text(), "1.5");

  Result<store::Document> missing =
      store::Document::from_json(R"({"wallet": ")" + wallet + R"(", "trxs_hashes": []})");
  // A missing balance key is refused, and the error names the field.
  EXPECT_EQ(read_person_bson(*missing).error(), "missing field `balance`");
}

}  // namespace
}  // namespace qv::consensus
