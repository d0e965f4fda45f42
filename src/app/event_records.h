// The two payload kinds of events that carry chain records: a decimal amount ("balance") and the
// whole mempool as a list of transactions ("mempool"), written by the chain's own JSON writers.
//
// Pure functions; safe from any thread; they cannot fail.
#pragma once

#include <string>
#include <vector>

#include "chain/amount.h"
#include "chain/records.h"

namespace qv::app {

// A JSON string of the amount's own text (all digits of its scale, no exponent).
std::string encode_amount(const chain::Amount& amount);
// "[", each transaction's canonical JSON, "," between them, "]"; [] when empty.
std::string encode_transactions(const std::vector<chain::Transaction>& transactions);

}  // namespace qv::app
