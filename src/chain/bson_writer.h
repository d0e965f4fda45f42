// The stored document forms of the records: every Block of the collection `Blocks` and every
// Reciept of `reciepts` becomes a BSON document with the record's keys in declaration order (the
// order of its canonical JSON) and fixed element types: texts, amounts, wallet keys, signatures
// and peer ids as strings, `salt` as a 32-bit integer, `number`, `size` and `block` as 64-bit
// integers, nested records as embedded documents and the transactions as an array. The database's
// queries and sorts and the chain snapshots of other nodes rely on these types.
//
// Callers: the block maker's and the event loop's block store steps, the receipt writer. They
// treat a conversion error as a broken invariant. Pure functions of the record; safe on any
// thread. The only failure is a `size` above the largest signed 64-bit integer.
#pragma once

#include <bson/bson.h>

#include "chain/bson_document.h"
#include "chain/records.h"
#include "common/result.h"

namespace qv::chain {

Result<BsonDocument> block_to_document(const Block& block);
Result<BsonDocument> reciept_to_document(const Reciept& reciept);

// The converters of single records, used by those above and by each other. Each appends the
// record's fields to `document`, which the caller has started empty (a new document or a child
// begun with bson_append_document_begin). On failure the caller drops the document.
Status write_block_bson(const Block& block, bson_t& document);
Status write_header_bson(const Header& header, bson_t& document);
Status write_body_bson(const Body& body, bson_t& document);
Status write_coinbase_bson(const Coinbase& coinbase, bson_t& document);
Status write_coinbase_data_bson(const CoinbaseData& data, bson_t& document);
Status write_transaction_bson(const Transaction& transaction, bson_t& document);
Status write_trx_data_bson(const TrxData& data, bson_t& document);
Status write_sign_bson(const Sign& sign, bson_t& document);
Status write_reciept_bson(const Reciept& reciept, bson_t& document);

}  // namespace qv::chain
