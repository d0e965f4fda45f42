// connect_database and get_last_block; see chain_database.h.
#include "store/chain_database.h"

#include "chain/bson_reader.h"

namespace qv::store {

Result<Database> connect_database() { return connect_database(kDefaultDatabaseFile); }

Result<Database> connect_database(const std::filesystem::path& file) {
  auto database = open_database(file);
  if (!database.ok()) return Error{"Database Connection Problem-(db-12)"};
  return std::move(database.value());
}

Result<std::optional<chain::Block>> get_last_block(const Database& database) {
  Collection blocks = database.collection("Blocks");
  Document newest_first;
  // The descending sort on header.number with the limit of 1 below makes the first document the
  // highest-numbered block. A key length of -1 tells libbson that the key ends at its NUL.
  bson_append_int32(newest_first.mutable_bson(), "header.number", -1, -1);
  auto cursor = blocks.find(Document(), FindOptions{newest_first, 0, 1});
  if (!cursor.ok()) return Error{"Failed to query blocks collection"};
  auto first = cursor->next();
  if (!first.ok()) return Error{"Failed to get document from cursor"};
  // An empty Blocks collection is a success that carries no block, not an error.
  if (!first.value()) return std::optional<chain::Block>();
  auto block = chain::read_block_bson(*first.value()->bson());
  if (!block.ok()) return Error{"Failed to deserialize block document"};
  return std::optional<chain::Block>(std::move(block.value()));
}

}  // namespace qv::store
