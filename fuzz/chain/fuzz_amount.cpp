// Fuzzes the amount parser and the arithmetic behind it: no crash or undefined behaviour on any
// text; a parsed amount's text reads back to the same representation; cutting and arithmetic
// either give an amount in range or an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/amount.h"

using qv::chain::Amount;

namespace {

void check_in_range(const qv::Result<Amount>& result) {
  if (!result.ok()) return;
  if (result->mantissa() >= Amount::kMantissaLimit || result->scale() > Amount::kMaxScale) {
    std::abort();
  }
  auto reread = Amount::from_text(result->to_text());
  if (!reread.ok() || !(*reread == *result)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto amount = Amount::from_text(text);
  if (amount.ok()) {
    auto reread = Amount::from_text(amount->to_text());
    if (!reread.ok() || !reread->same_representation(*amount)) std::abort();
    const Amount cut = amount->to_12_places();
    if (cut.mantissa() >= Amount::kMantissaLimit || cut.scale() > 12) std::abort();
  }
  // Split the input in two and combine the halves when both read.
  const std::size_t middle = text.find('|');
  if (middle == std::string_view::npos) return 0;
  auto a = Amount::from_text(text.substr(0, middle));
  auto b = Amount::from_text(text.substr(middle + 1));
  if (!a.ok() || !b.ok()) return 0;
  check_in_range(qv::chain::checked_add(*a, *b));
  check_in_range(qv::chain::checked_sub(*a, *b));
  check_in_range(qv::chain::checked_mul(*a, *b));
  check_in_range(qv::chain::checked_div(*a, *b));
  const auto order = *a <=> *b;
  const auto reverse = *b <=> *a;
  if ((order < 0) != (reverse > 0) || (order == 0) != (reverse == 0)) std::abort();
  return 0;
}
