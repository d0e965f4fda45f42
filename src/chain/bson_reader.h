// Reading records back from stored documents: the blocks of `Blocks`, the transactions of
// `transactions` and the relays of `relays` and `relay`.
//
// Two paths, with the same rules and messages and a few differences:
// - Document path (read_block_bson, read_relay_bson): the document as the database layer hands
//   it over. It is checked whole first, as a database client does when it builds a document
//   value, and a repeated key counts once, with its later value in its first place.
// - Raw path (read_block_bson_raw, read_transaction_bson_raw): the stored bytes, decoded element
//   by element as the readers reach them; a malformed element fails when it is reached, also
//   inside a value being skipped, and a repeated key fails with "duplicate field `{}`".
//
// The readers are lenient: keys in any order, keys that name no field (such as `_id`), the array
// form of a record, 32-bit integers for 64-bit fields, peer ids as bytes, texts as binaries.
// Every failure is one text (the BsonReadError message): "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "invalid length {}, expected {}", "missing field `{}`",
// "duplicate field `{}`", a value reader's own text, or a decoder text beginning "malformed
// BSON: ". Callers drop these texts or put their own in their place.
//
// Stored bytes are outside input (snapshots come from a relay): nothing here recurses over
// values it skips, and nested records are only as deep as the records themselves. Pure
// functions; safe on any thread.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/bson_value.h"
#include "chain/records.h"
#include "common/result.h"

namespace qv::chain {

// Document path.
Result<Block> read_block_bson(const bson_t& document);
Result<Relay> read_relay_bson(const bson_t& document);

// Raw path.
Result<Block> read_block_bson_raw(std::span<const std::uint8_t> stored);
Result<Transaction> read_transaction_bson_raw(std::span<const std::uint8_t> stored);

// The record readers, each handed one stored value (see bson_value.h).
Result<Block> read_block_bson(const BsonValue& value);
Result<Header> read_header_bson(const BsonValue& value);
Result<Sign> read_sign_bson(const BsonValue& value);
Result<Body> read_body_bson(const BsonValue& value);
Result<Coinbase> read_coinbase_bson(const BsonValue& value);
Result<CoinbaseData> read_coinbase_data_bson(const BsonValue& value);
Result<Transaction> read_transaction_bson(const BsonValue& value);
Result<TrxData> read_trx_data_bson(const BsonValue& value);
Result<Relay> read_relay_bson(const BsonValue& value);
Result<std::vector<Transaction>> read_transaction_list_bson(const BsonValue& value);

// The value readers.
Result<std::string> read_string_bson(const BsonValue& value);
Result<std::int64_t> read_i64_bson(const BsonValue& value);
Result<std::uint64_t> read_u64_bson(const BsonValue& value);
Result<std::int32_t> read_i32_bson(const BsonValue& value);
Result<Amount> read_decimal_bson(const BsonValue& value);
Result<WalletKey> public_key_from_bson_value(const BsonValue& value);
Result<Signature> signature_from_bson_value(const BsonValue& value);
Result<PeerId> read_peer_id_bson(const BsonValue& value);
Result<std::optional<PeerId>> read_optional_peer_id_bson(const BsonValue& value);

}  // namespace qv::chain
