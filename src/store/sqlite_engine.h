// The embedded engine: every collection of a database in one SQLite file (or in memory), each
// document one BSON blob in insertion order, the filters evaluated by query.h.
//
// Hot lookups are indexed: for the collections named in an IndexPlan, the values at the given
// paths are copied into indexed columns on every write (see IndexKey), so equality filters on them
// and a sort on one of them with an empty filter do not scan the collection. Anything an index
// can't hold exactly (an array, another type) is marked and always checked by hand, so the
// results are the same as a scan's.
//
// Threads: one connection behind one mutex; every operation runs whole under it inside one SQLite
// transaction, which makes each atomic. A unit of run_in_transaction holds the mutex throughout
// and is one SQLite transaction; its operations are savepoints within it. Cursors are filled
// before the operation returns. A file database also has a thread of its own, with a second
// connection, that folds the write-ahead log into the file (see the notes in sqlite_engine.cpp).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/engine.h"

namespace qv::store {

// Collection name -> dotted paths to index. The plan applies when a collection is created; a
// collection keeps the indexes it was created with.
using IndexPlan = std::map<std::string, std::vector<std::string>, std::less<>>;

// The node's hot lookups: the newest block and a block by hash, a wallet, receipts by hash, a
// validator or taken-out validator by peer id.
IndexPlan node_index_plan();

// Opens the file (created when missing); an empty path opens a private in-memory database.
Result<std::shared_ptr<Engine>> open_sqlite_engine(const std::filesystem::path& file,
                                                   IndexPlan plan);

}  // namespace qv::store
