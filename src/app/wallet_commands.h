// The bodies of the two read-only wallet commands: sum_quorvins answers the balance of one wallet
// and latest_blocks one page of the newest stored blocks, four a page.
//
// Called by the dispatcher on a runtime worker thread, one task per call; calls may overlap and
// share nothing, since each opens its own database handle and drops it when it ends. Neither
// writes to the database. Failures are the commands' own texts or answers, never a crash: a
// stored document that is not a valid record is treated like a failed read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/records.h"
#include "common/log.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::app {

inline constexpr std::string_view kDatabaseFailedText =
    "Databse Connection has failed. check mongoDB server";
// What sum_quorvins answers for a wallet without a record, and rejects with after a failed query.
inline constexpr std::string_view kNoBalanceText = "0";
inline constexpr std::uint64_t kBlocksPerPage = 4;

// Opens a new handle of the local database; the commands take it as a parameter so that tests
// can hand them a database whose operations fail.
using DatabaseConnector = std::function<Result<store::Database>()>;
Result<store::Database> connect_local_database();

// The balance's decimal text, "0" for a wallet without a record. Failures: kDatabaseFailedText
// (also written to the log) when no handle can be made, "0" when the query fails or the record
// is not a Person. `wallet` is matched exactly as given.
Result<std::string> sum_quorvins(std::string_view wallet, LogSink& log,
                                 const DatabaseConnector& connect = connect_local_database);

// Page `page` (from 1) of the blocks, highest header.number first; never fails. No handle, a
// failed query or a page whose skip cannot be sent (page 0, huge pages) give no blocks; a cursor
// that fails, or a document that is not a Block, ends the page with the blocks read before it.
std::vector<chain::Block> latest_blocks(std::uint64_t page,
                                        const DatabaseConnector& connect = connect_local_database);

// "[", the blocks' compact JSON separated by ",", "]".
std::string blocks_json(const std::vector<chain::Block>& blocks);

}  // namespace qv::app
