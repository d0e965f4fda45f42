/*
 * Drives check_transaction against a fresh test node for each test. An admitted transfer comes
 * back unchanged and debits value plus fee from the sender at once while crediting nobody; each
 * refusal comes back as a consensus text and debits nothing; admitting the same transfer twice is
 * a repetition. Coinbase payouts are admitted unsigned and without a wallet and are refused only
 * as repetitions, and a failed wallet lookup refuses a transfer but admits a payout.
 */
#include "consensus/admission.h"

#include <gtest/gtest.h>

#include "consensus/amount_rules.h"
#include "consensus_fixture.h"

namespace qv::consensus {
namespace {

using testing::amount;
using testing::signed_transfer;
using testing::test_wallet;
using testing::TestNode;

class Admission : public ::testing::Test {
 protected:
  const testing::TestWallet& sender = test_wallet(10);
  const testing::TestWallet& recipient = test_wallet(11);
  TestNode node;
};

TEST_F(Admission, AdmitsAndDebitsValuePlusFee) {
  node.fund(sender.key, "10");
  const chain::Transaction transfer =
      signed_transfer(sender, recipient.key, "1.0000000000009", "0.01", 7);
  Result<chain::Transaction> admitted = check_transaction(transfer, node.database);
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ(*admitted, transfer);
  EXPECT_EQ(node.balance_of(sender.key).to_text(), "8.990000000000");
  EXPECT_EQ(node.balance_of(recipient.key).to_text(), "0.000000000000");
}

TEST_F(Admission, AnExactBalanceIsEnough) {
  node.fund(sender.key, "1.01");
  // A balance equal to value plus fee (1 + 0.01) is enough: the comparison is not strict.
  ASSERT_TRUE(
      check_transaction(signed_transfer(sender, recipient.key, "1", "0.01", 1), node.database)
          .ok());
  EXPECT_EQ(node.balance_of(sender.key).to_text(), "0.000000000000");
}

TEST_F(Admission, RefusalsInTheirOrder) {
  node.fund(sender.key, "5");
  const chain::Transaction good = signed_transfer(sender, recipient.key, "1", "0.01", 3);

  chain::Transaction bad_hash = good;
  bad_hash.data.salt = 4;  // the hash no longer covers the data; the signature is still good
  chain::Transaction upper = good;
  // An upper-cased hash names the same digest yet is refused, so the hash comparison is
  // case-sensitive.
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(c));
  chain::Transaction forged = good;
  // The signature comes from another wallet over other data, so it does not verify for the sender.
  forged.sign = signed_transfer(recipient, recipient.key, "1", "0.01", 3).sign;
  chain::Transaction coinbase_case = good;
  coinbase_case.data.from = "coinbase";  // not the coinbase sender: a transfer from a bad address
  // Rehashed after the change, so the hash check passes and the lower-case "coinbase" sender
  // reaches the address check.
  coinbase_case.hash = chain::sha256_hex(chain::write_trx_data_json(coinbase_case.data));
  // Wallet 12 is never funded, so this node holds no record for it.
  const chain::Transaction unknown = signed_transfer(test_wallet(12), recipient.key, "1", "0", 1);
  const chain::Transaction negative_value = signed_transfer(sender, recipient.key, "-1", "0.01", 5);
  const chain::Transaction negative_fee = signed_transfer(sender, recipient.key, "2", "-1", 5);
  const chain::Transaction too_much = signed_transfer(sender, recipient.key, "5", "0.01", 6);
  // Value plus fee exceeds the decimal range; the result is an out-of-range refusal, not an
  // insufficient balance.
  const chain::Transaction huge =
      signed_transfer(sender, recipient.key, "79228162514264337593543950335", "1", 6);

  struct Case {
    const chain::Transaction* transaction;
    std::string_view text;
  };
  const Case cases[] = {
      {&bad_hash, kHashProblem},        {&upper, kHashProblem},
      {&forged, kSignatureProblem},     {&coinbase_case, kBadSenderAddress},
      {&unknown, kWalletNotFound},      {&negative_value, kNegativeAmount},
      {&negative_fee, kNegativeAmount}, {&too_much, kInsufficientBalance},
      {&huge, kAmountOutOfRange},
  };
  for (const Case& c : cases) {
    Result<chain::Transaction> refused = check_transaction(*c.transaction, node.database);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error(), c.text);
  }
  // None of the refusals debited anything.
  EXPECT_EQ(node.balance_of(sender.key).to_text(), "5.000000000000");

  ASSERT_TRUE(check_transaction(good, node.database).ok());
  // Admitted once (5 - 1.01 = 3.99), the same transfer is then refused as repetitive and not
  // debited again.
  EXPECT_EQ(check_transaction(good, node.database).error(), kRepetitive);
  EXPECT_EQ(node.balance_of(sender.key).to_text(), "3.990000000000");
}

TEST_F(Admission, ASenderLookupFailureReadsAsAnUnknownWallet) {
  node.fund(sender.key, "5");
  // With the persons lookup failing, the store error is not passed on; the sender reads as an
  // unknown wallet.
  node.faults->fail(store::Operation::find_one, kPersonsCollection);
  EXPECT_EQ(
      check_transaction(signed_transfer(sender, recipient.key, "1", "0", 1), node.database).error(),
      kWalletNotFound);
}

// An unsigned payout from the coinbase sender with zero fee and salt 99, hashed over its data so
// the hash check holds.
chain::Transaction payout(const chain::WalletKey& to, std::string_view value) {
  chain::Transaction transaction;
  transaction.data = chain::TrxData{std::string(chain::kCoinbaseSender), to, amount(value),
                                    amount("0.000000000000"), 99};
  transaction.hash = chain::sha256_hex(chain::write_trx_data_json(transaction.data));
  return transaction;  // unsigned: payout signatures are not checked
}

TEST_F(Admission, CoinbasePayoutsAreCheckedOnlyForRepetition) {
  const chain::Transaction reward = payout(recipient.key, "50.000000000000");
  EXPECT_TRUE(check_transaction(reward, node.database).ok());  // no wallet yet
  // The reward's hash is passed along with the funding, and the next check refuses the payout as
  // already seen.
  node.fund(recipient.key, "1", {reward.hash});
  EXPECT_EQ(check_transaction(reward, node.database).error(), kCoinbaseRepetitive);
  EXPECT_EQ(node.balance_of(recipient.key).to_text(), "1.000000000000");  // nothing credited here

  node.faults->fail(store::Operation::find_one, kPersonsCollection);
  // Unlike a transfer, a payout whose lookup fails is taken as no repetition and admitted.
  EXPECT_TRUE(check_transaction(reward, node.database).ok());  // a failed lookup admits
}

}  // namespace
}  // namespace qv::consensus
