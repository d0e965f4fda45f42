// Fuzz target: stored block bytes on both reading paths. Reading must never crash, whatever the
// bytes; a block that reads must write back to a document that reads to the same block, and
// writing that block again must give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "chain/bson_reader.h"
#include "chain/bson_writer.h"

using namespace qv::chain;
using qv::Result;

namespace {

void check_round_trip(const Block& block) {
  Result<BsonDocument> written = block_to_document(block);
  if (!written) return;  // only a size above the signed range fails, and that cannot be read
  Result<Block> again = read_block_bson(**written);
  if (!again || !(*again == block)) std::abort();
  Result<BsonDocument> rewritten = block_to_document(*again);
  if (!rewritten || !std::ranges::equal(rewritten->bytes(), written->bytes())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Result<Block> raw = read_block_bson_raw(bytes);
  if (raw) check_round_trip(*raw);
  Result<Transaction> transaction = read_transaction_bson_raw(bytes);
  (void)transaction;
  if (std::optional<BsonDocument> document = BsonDocument::from_bytes(bytes)) {
    Result<Block> via_document = read_block_bson(**document);
    if (via_document) check_round_trip(*via_document);
  }
  return 0;
}
