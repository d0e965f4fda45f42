// The node's two ways into its local database: `connect_database`, which opens it and gives the
// handle that the node task, the event loop, the gossip handler and the front end's commands
// share, and `get_last_block`, which reads the newest block of the chain.
//
// The database named `Quorvelane` is kept by the embedded engine in one file, by default
// "Quorvelane.db" in the working directory (beside the log file). Every connect_database call
// gives a cheap handle; calls for the same file share one open engine, so the front end's commands
// may connect once per call.
//
// Threads: both may be called from any thread at once (see database.h). Failures are the fixed
// texts below; the engine's own error is dropped. Neither logs nor emits events.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "chain/records.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::store {

inline constexpr std::string_view kDatabaseName = "Quorvelane";
inline constexpr std::string_view kDefaultDatabaseFile = "Quorvelane.db";

// Opens the database file (created when missing). Failure: "Database Connection Problem-(db-12)".
Result<Database> connect_database();
Result<Database> connect_database(const std::filesystem::path& file);

// The block with the largest header.number in `Blocks`; none when `Blocks` holds no document.
// Failures: "Failed to query blocks collection", "Failed to get document from cursor",
// "Failed to deserialize block document" (the newest document is no valid block, whatever older
// ones hold).
Result<std::optional<chain::Block>> get_last_block(const Database& database);

}  // namespace qv::store
