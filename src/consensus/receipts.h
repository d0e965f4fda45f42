// Receipts: what became of a transaction, as `Reciept` documents of the collection `reciepts`.
// A pending receipt is written when a transaction is admitted; once a block holding it is
// stored, update_block_reciepts writes the block's coinbase receipts and confirms the receipts of
// its transactions. A transaction first seen in a received block gets its receipt with the
// block: written confirmed at once when the block is stored, or pending when it is refused, so
// that a block costs one write per transaction instead of a write and an update.
//
// Every call adds documents (there is no test for an existing receipt). Runs on the caller's
// thread; neither operation logs or emits. The first failing write ends the operation and the
// writes before it stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/records.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::consensus {

inline constexpr std::string_view kRecieptsCollection = "reciepts";
inline constexpr std::string_view kInsertRecieptFailed =
    "Error while insering reciept-(relay/practical/reciept 102)";
inline constexpr std::string_view kUpdateRecieptFailed =
    "Error while updating reciept-(relay/practical/reciept 159)";

// The receipt record as it is written: status and description from the block number and the
// coinbase flag, the value cut to 12 places, block 0 while pending.
chain::Reciept make_reciept(std::optional<std::int64_t> block, std::string from, std::string to,
                            std::string hash, const chain::Amount& value, bool coinbase,
                            std::string date);

Status insert_reciept(std::optional<std::int64_t> block, std::string_view from, std::string_view to,
                      std::string_view hash, const store::Database& database,
                      const chain::Amount& value, bool coinbase, std::string_view date);

// The receipt of a body transaction admitted while its block was checked, not written yet; the
// date is the moment of its admission.
struct AdmittedReciept {
  std::string from;
  std::string to;
  std::string hash;
  chain::Amount value;
  std::string date;
};

// Writes each as a pending receipt, in order.
Status insert_pending_reciepts(const std::vector<AdmittedReciept>& admitted,
                               const store::Database& database);

// The admitted receipts written confirmed (in body order, in the place their pending receipts
// would have taken), the relay fee and validator fee receipts when the block has fees and the
// reward receipt always (all addressed as the coinbase rules say), then the confirmation of
// every receipt of a body transaction.
Status update_block_reciepts(const chain::Block& block, const store::Database& database,
                             std::string_view date,
                             const std::vector<AdmittedReciept>& admitted = {});

}  // namespace qv::consensus
