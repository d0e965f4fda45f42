// Small helpers between the chain's BSON forms and the store's documents: filters on one text
// field, the newest-first sort of `Blocks`, conversions, and the top-level value of a stored
// document for the chain's readers.
//
// Pure functions; any thread. Texts from peers go in as BSON strings with their length, so no
// text can change what a filter means.
#pragma once

#include <cstdint>
#include <string_view>

#include "chain/bson_document.h"
#include "chain/bson_value.h"
#include "chain/records.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::consensus {

// {key: value} with the value a BSON string.
store::Document text_filter(std::string_view key, std::string_view value);
// {"header.number": -1} with the -1 a 32-bit integer: newest block first.
store::Document newest_first_sort();
// A copy of a chain-built document, ready for the store.
store::Document to_store(const chain::BsonDocument& document);
// The stored document as one value for the chain's readers (the document path).
Result<chain::BsonValue> stored_value(const store::Document& document);

// The document of a block: fails only for a coinbase `size` beyond the signed 64-bit range, which
// a received block may carry.
Result<store::Document> block_document(const chain::Block& block);
// The document of a receipt; a receipt always converts, so a failure is a broken invariant.
store::Document reciept_document(const chain::Reciept& reciept);

}  // namespace qv::consensus
