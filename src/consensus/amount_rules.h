// The consensus arithmetic on amounts: sums and differences at 12 places that never round, the
// fee split of a block between its relay and its validator, and the block reward with its halving
// every 1,500,000 blocks.
//
// Every node must reach the same figures from the same block, so these are pure functions of
// their arguments (any thread). An amount that leaves the exact range of the decimal type is a
// refusal with kAmountOutOfRange rather than a rounded or wrapped figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/amount.h"
#include "chain/records.h"
#include "common/result.h"

namespace qv::consensus {

inline constexpr std::string_view kAmountOutOfRange = "Amount is out of range!";
// The reward of the first block, halved after every block whose number is a multiple of this.
inline constexpr std::int64_t kHalvingInterval = 1'500'000;

// Zero with 12 decimal places (0.000000000000).
chain::Amount zero_12();
// a + b and a - b, both cut to 12 places first; the exact result at 12 places or the refusal.
Result<chain::Amount> add_12(const chain::Amount& a, const chain::Amount& b);
Result<chain::Amount> sub_12(const chain::Amount& a, const chain::Amount& b);
// value + fee of a transfer, the amount its sender is debited.
Result<chain::Amount> transfer_total(const chain::TrxData& data);

struct FeeShares {
  chain::Amount fees;       // exact sum of the fees, not cut (the largest scale among them)
  chain::Amount relay;      // half of the fees cut to 12 places, cut again: the odd unit stays
  chain::Amount validator;  // the fees at 12 places minus the relay share: keeps the odd unit
};

// The fees of a block body and their split. An empty list gives zeros at 12 places.
Result<FeeShares> fee_shares(const std::vector<chain::Transaction>& transactions);

// The reward of the block after `last` (none: the first block of a chain), at 12 places.
chain::Amount next_block_reward(const std::optional<chain::Block>& last);

}  // namespace qv::consensus
