/*
 * Checks the fee split, the next block reward and the 12-place add and subtract on decimal amounts
 * whose to_text keeps each value's own scale. Fees are summed exactly; the relay gets half the sum
 * cut to 12 places and the validator what remains, also cut to 12; rewards halve after a block
 * whose number is a multiple of 1,500,000; and a result outside the decimal range is refused with
 * kAmountOutOfRange.
 */
#include "consensus/amount_rules.h"

#include <gtest/gtest.h>

#include "consensus_fixture.h"

namespace qv::consensus {
namespace {

using testing::amount;

// Transactions carrying nothing but a fee, which is all these fee_shares cases need.
std::vector<chain::Transaction> with_fees(std::vector<std::string_view> fees) {
  std::vector<chain::Transaction> transactions;
  for (std::string_view fee : fees) {
    chain::Transaction transaction;
    transaction.data.fee = amount(fee);
    transactions.push_back(transaction);
  }
  return transactions;
}

TEST(FeeShares, SplitsHalfToTheRelayAndTheCutToTheValidator) {
  struct Case {
    std::vector<std::string_view> fees;
    std::string fees_text, relay_text, validator_text;
  };
  // For 0.000000000003 the half is 0.0000000000015, cut to 0.000000000001 for the relay, and the
  // validator gets the remaining 0.000000000002, so no unit is lost to the cut.
  const Case cases[] = {
      {{}, "0.000000000000", "0.000000000000", "0.000000000000"},
      {{"0.010000000000", "0.020000000000"}, "0.030000000000", "0.015000000000", "0.015000000000"},
      {{"0.000000000003"}, "0.000000000003", "0.000000000001", "0.000000000002"},
      // The sum is exact and keeps the largest scale; the shares are cut to 12 places.
      {{"0.01", "0.0000000000001"}, "0.0100000000001", "0.005000000000", "0.005000000000"},
      {{"1"}, "1", "0.500000000000", "0.500000000000"},
      // Fee totals whose 24-place product would not fit the 96-bit mantissa.
      {{"70000000000000000.000000000001"},
       "70000000000000000.000000000001",
       "35000000000000000.000000000000",
       "35000000000000000.000000000001"},
  };
  for (const Case& c : cases) {
    Result<FeeShares> shares = fee_shares(with_fees(c.fees));
    ASSERT_TRUE(shares.ok()) << c.fees_text;
    EXPECT_EQ(shares->fees.to_text(), c.fees_text);
    EXPECT_EQ(shares->relay.to_text(), c.relay_text);
    EXPECT_EQ(shares->validator.to_text(), c.validator_text);
  }
}

TEST(FeeShares, ASumBeyondTheDecimalRangeIsRefused) {
  Result<FeeShares> shares = fee_shares(with_fees({"79228162514264337593543950335", "1"}));
  ASSERT_FALSE(shares.ok());
  EXPECT_EQ(shares.error(), kAmountOutOfRange);
  // A sum that fits only by rounding away fraction digits is refused too.
  shares = fee_shares(with_fees({"79228162514264337593543950.335", "0.0001"}));
  ASSERT_FALSE(shares.ok());
}

// Only the number and the coinbase reward are set, the two fields these cases vary.
chain::Block block_paying(std::int64_t number, std::string_view reward) {
  chain::Block block;
  block.header.number = number;
  block.body.coinbase.data.reward.data.value = amount(reward);
  return block;
}

TEST(NextBlockReward, HalvesAfterMultiplesOfTheInterval) {
  struct Case {
    std::optional<chain::Block> last;
    std::string reward;
  };
  // The reward carries over from the last block and halves when that block's number is a multiple
  // of 1,500,000: 1,499,999 keeps 50, 1,500,000 gives 25, 1,500,001 keeps the 25 it carried,
  // 3,000,000 gives 12.5; without a last block it is 50.
  const Case cases[] = {
      {std::nullopt, "50.000000000000"},
      {block_paying(1, "50.000000000000"), "50.000000000000"},
      {block_paying(1'499'999, "50.000000000000"), "50.000000000000"},
      {block_paying(1'500'000, "50.000000000000"), "25.000000000000"},
      {block_paying(1'500'001, "25.000000000000"), "25.000000000000"},
      {block_paying(3'000'000, "25.000000000000"), "12.500000000000"},
      {block_paying(7, "50"), "50.000000000000"},                     // cut (extended) to 12
      {block_paying(1'500'000, "0.000000000001"), "0.000000000000"},  // the cut reaches zero
      {block_paying(4, "0.0"), "0.000000000000"},
      {block_paying(4, "-3"), "0.000000000000"},  // never below zero
  };
  for (const Case& c : cases) {
    // The failure message names the last block's number, or 0 where there is none.
    EXPECT_EQ(next_block_reward(c.last).to_text(), c.reward)
        << (c.last ? c.last->header.number : 0);
  }
}

TEST(TwelvePlaceArithmetic, CutsTheTermsAndRefusesInexactResults) {
  // 1.0000000000009 is cut to 1.000000000000 before 0.01 is added, giving 1.010000000000 rather
  // than 1.0100000000009.
  EXPECT_EQ(add_12(amount("1.0000000000009"), amount("0.01"))->to_text(), "1.010000000000");
  EXPECT_EQ(sub_12(amount("100"), amount("1.01"))->to_text(), "98.990000000000");
  EXPECT_EQ(add_12(amount("79228162514264337593543950335"), amount("1")).error(),
            kAmountOutOfRange);
}

}  // namespace
}  // namespace qv::consensus
