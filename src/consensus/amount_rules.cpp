// Exact amount rules shared by block making and block checking.
#include "consensus/amount_rules.h"

#include <algorithm>

namespace qv::consensus {
namespace {

// The cut to 12 places, refused when a huge amount cannot even be held with 12 places.
Result<chain::Amount> exact_12(const chain::Amount& amount) {
  chain::Amount cut = amount.to_12_places();
  if (cut.scale() != 12) return Error{std::string(kAmountOutOfRange)};
  return cut;
}

// The arithmetic of the decimal type rounds fraction digits away when a result outgrows the
// mantissa; for money that silent rounding would be a wrong figure, so it is a refusal here.
Result<chain::Amount> exact(Result<chain::Amount> result, std::uint32_t expected_scale) {
  if (!result.ok() || result->scale() < expected_scale) {
    return Error{std::string(kAmountOutOfRange)};
  }
  return result;
}

}  // namespace

chain::Amount zero_12() { return *chain::Amount::from_parts(false, 0, 12); }

Result<chain::Amount> add_12(const chain::Amount& a, const chain::Amount& b) {
  Result<chain::Amount> left = exact_12(a);
  if (!left.ok()) return left;
  Result<chain::Amount> right = exact_12(b);
  if (!right.ok()) return right;
  return exact(chain::checked_add(*left, *right), 12);
}

Result<chain::Amount> sub_12(const chain::Amount& a, const chain::Amount& b) {
  Result<chain::Amount> left = exact_12(a);
  if (!left.ok()) return left;
  Result<chain::Amount> right = exact_12(b);
  if (!right.ok()) return right;
  return exact(chain::checked_sub(*left, *right), 12);
}

Result<chain::Amount> transfer_total(const chain::TrxData& data) {
  return add_12(data.value, data.fee);
}

Result<FeeShares> fee_shares(const std::vector<chain::Transaction>& transactions) {
  if (transactions.empty()) return FeeShares{zero_12(), zero_12(), zero_12()};
  chain::Amount fees;  // zero, scale 0: the sum takes the largest scale among the fees
  for (const chain::Transaction& transaction : transactions) {
    const std::uint32_t scale = std::max(fees.scale(), transaction.data.fee.scale());
    Result<chain::Amount> sum = exact(chain::checked_add(fees, transaction.data.fee), scale);
    if (!sum.ok()) return sum.take_error();
    fees = *sum;
  }
  Result<chain::Amount> fees_12 = exact_12(fees);
  if (!fees_12.ok()) return fees_12.take_error();
  // fees × 0.50 cut to 12 places is exactly half the mantissa at scale 12, rounded toward zero.
  // Taking the half directly gives that figure without the 24-place product, which would not fit
  // the 96-bit mantissa for large fee totals.
  const chain::Amount relay =
      *chain::Amount::from_parts(fees_12->negative(), fees_12->mantissa() / 2, 12);
  Result<chain::Amount> validator = exact(chain::checked_sub(*fees_12, relay), 12);
  if (!validator.ok()) return validator.take_error();
  return FeeShares{fees, relay, *validator};
}

chain::Amount next_block_reward(const std::optional<chain::Block>& last) {
  if (!last) return *chain::Amount::from_parts(false, 50'000'000'000'000, 12);
  const chain::Amount& previous = last->body.coinbase.data.reward.data.value;
  chain::Amount reward = previous.to_12_places();
  if (last->header.number % kHalvingInterval == 0) {
    // Dividing by two cannot overflow; the quotient is cut, never rounded up, at 12 places.
    Result<chain::Amount> half = chain::checked_div(previous, chain::Amount::from_integer(2));
    reward = half.ok() ? half->to_12_places() : zero_12();
  }
  if (!(reward > zero_12())) return zero_12();
  return reward;
}

}  // namespace qv::consensus
