// Transaction admission: whether one transaction may enter the node's chain state, and for a
// transfer the debit of its sender, in one step. Called for gossiped transactions, for the body
// transactions of a received block that the mempool does not hold, and for the coinbase payouts
// of a block before they are credited.
//
// The checks run in a fixed order and the first failure is the result: hash, signature (not for
// "Coinbase" payouts), then the wallet checks. Only the final debit writes; nothing undoes it.
// Sends no event and writes no log line. Runs on the caller's thread (the node task).
#pragma once

#include <optional>
#include <string_view>

#include "chain/records.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::consensus {

inline constexpr std::string_view kHashProblem = "Transaction is incorrect.(hash problem!)";
inline constexpr std::string_view kSignatureProblem =
    "Transaction is incorrect.(siganture problem!)";
inline constexpr std::string_view kCoinbaseRepetitive = "Coinbase Transaction is repetitive!";
inline constexpr std::string_view kWalletNotFound = "Wallet Address Can not find!";
inline constexpr std::string_view kRepetitive = "Transaction is repetitive!";
inline constexpr std::string_view kInsufficientBalance =
    "Insufficient balance for transaction value + fee!";
// Refusals of transactions the network's rules never produce.
inline constexpr std::string_view kBadSenderAddress = "Transaction is incorrect.(sender problem!)";
inline constexpr std::string_view kNegativeAmount = "Transaction is incorrect.(negative amount!)";
inline constexpr std::string_view kUnreadableWallet = "Error converting document to Person";

// Whether the hash text is the hash of the transaction's data as this node writes it.
bool transaction_hash_matches(const chain::Transaction& transaction);

// The admitted transaction (a copy), or the refusal text. `signature_valid` is the verdict of
// the transaction's signature (over its hash text, by the key its `from` decodes to) when the
// caller has checked it already; the signature step then takes it instead of verifying again.
Result<chain::Transaction> check_transaction(const chain::Transaction& transaction,
                                             const store::Database& database,
                                             std::optional<bool> signature_valid = std::nullopt);

}  // namespace qv::consensus
