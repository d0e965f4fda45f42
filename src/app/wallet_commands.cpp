// The wallet query commands; see wallet_commands.h.
#include "app/wallet_commands.h"

#include <limits>

#include "chain/bson_reader.h"
#include "chain/json_writer.h"
#include "consensus/wallets.h"
#include "store/chain_database.h"

namespace qv::app {

// The default connector. Each call opens a new handle, which the caller drops when it ends.
Result<store::Database> connect_local_database() { return store::connect_database(); }

Result<std::string> sum_quorvins(std::string_view wallet, LogSink& log,
                                 const DatabaseConnector& connect) {
  Result<store::Database> database = connect();
  if (!database.ok()) {
    // Only a failure to connect is logged. A failed query or a bad record is reported through the
    // result alone.
    log.write_log(kDatabaseFailedText);
    return Error{std::string(kDatabaseFailedText)};
  }
  store::Document filter;
  // In libbson a key length of -1 means the key is read up to its terminating zero. The value's
  // length is passed explicitly, so wallet need not be terminated.
  bson_append_utf8(filter.mutable_bson(), "wallet", -1, wallet.data(),
                   static_cast<int>(wallet.size()));
  const Result<std::optional<store::Document>> found =
      database->collection(consensus::kPersonsCollection).find_one(filter);
  // A failed query is an error carrying "0", while a missing record is a success with "0", so only
  // the ok flag tells the two apart.
  if (!found.ok()) return Error{std::string(kNoBalanceText)};
  if (!found.value()) return std::string(kNoBalanceText);
  const Result<consensus::Person> person = consensus::read_person_bson(*found.value());
  if (!person.ok()) return Error{std::string(kNoBalanceText)};
  return person->balance.to_text();
}

std::vector<chain::Block> latest_blocks(std::uint64_t page, const DatabaseConnector& connect) {
  std::vector<chain::Block> blocks;
  Result<store::Database> database = connect();
  if (!database.ok()) return blocks;
  // Unsigned arithmetic on purpose: page 0 wraps to a skip the database cannot take, which
  // answers no blocks like any other query the database refuses.
  const std::uint64_t skip = page * kBlocksPerPage - kBlocksPerPage;
  // Page 1 gives skip 0 and page 3 gives skip 8. For page 0, 0 - 4 wraps to 2^64 - 4, which is
  // above the int64 maximum, so the page is empty.
  if (skip > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return blocks;
  store::FindOptions options;
  // Sorts by header.number descending. The -1 is libbson's key length, meaning the key runs to its
  // terminating zero.
  bson_append_int32(options.sort.mutable_bson(), "header.number", -1, -1);
  options.skip = static_cast<std::int64_t>(skip);
  options.limit = static_cast<std::int64_t>(kBlocksPerPage);
  Result<store::Cursor> cursor = database->collection("Blocks").find(store::Document(), options);
  if (!cursor.ok()) return blocks;
  for (;;) {
    Result<std::optional<store::Document>> next = cursor->next();
    // The end of the cursor and a cursor failure both end the page the same way.
    if (!next.ok() || !next.value()) break;
    Result<chain::Block> block = chain::read_block_bson(*next.value()->bson());
    if (!block.ok()) break;
    blocks.push_back(std::move(block).value());
  }
  return blocks;
}

// No blocks gives "[]".
std::string blocks_json(const std::vector<chain::Block>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    chain::write_block_json(blocks[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace qv::app
