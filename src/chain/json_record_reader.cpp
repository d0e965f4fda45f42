// The readers of the chain records and of their field values, built on the JSON reading core
// (see json_reader.h).
#include "chain/json_reader.h"

namespace qv::chain {
namespace {

// Field names in declaration order. A name's position here is the index that the record's
// read_field lambda receives, and the array form expects values in this same order. Keys are
// matched against these exact bytes, so this spelling is the spelling on the wire.
constexpr std::string_view kSignFields[] = {"signatgure", "key"};
constexpr std::string_view kTrxDataFields[] = {"from", "to", "value", "fee", "salt"};
constexpr std::string_view kTransactionFields[] = {"hash", "data", "sign", "date"};
constexpr std::string_view kCoinbaseDataFields[] = {"reward", "fees", "relay_wallet", "relay_fee",
                                                    "validator_fee"};
constexpr std::string_view kCoinbaseFields[] = {"hash", "merkel", "size", "data"};
constexpr std::string_view kBodyFields[] = {"coinbase", "transactions"};
constexpr std::string_view kHeaderFields[] = {"number", "hash",   "previous",  "validator",
                                              "relay",  "merkel", "signature", "date"};
constexpr std::string_view kBlockFields[] = {"header", "body"};
constexpr std::string_view kBlockMessageFields[] = {"block", "next_leader"};

// Each shape pairs a field table with the texts used in messages. The count in element_phrase is
// written by hand and must equal the table's size, for example 2 for the two Sign fields.
constexpr JsonRecordShape kSignShape{"struct Sign", "struct Sign with 2 elements", kSignFields};
constexpr JsonRecordShape kTrxDataShape{"struct TrxData", "struct TrxData with 5 elements",
                                        kTrxDataFields};
constexpr JsonRecordShape kTransactionShape{
    "struct Transaction", "struct Transaction with 4 elements", kTransactionFields};
constexpr JsonRecordShape kCoinbaseDataShape{
    "struct CoinbaseData", "struct CoinbaseData with 5 elements", kCoinbaseDataFields};
constexpr JsonRecordShape kCoinbaseShape{"struct Coinbase", "struct Coinbase with 4 elements",
                                         kCoinbaseFields};
constexpr JsonRecordShape kBodyShape{"struct Body", "struct Body with 2 elements", kBodyFields};
constexpr JsonRecordShape kHeaderShape{"struct Header", "struct Header with 8 elements",
                                       kHeaderFields};
constexpr JsonRecordShape kBlockShape{"struct Block", "struct Block with 2 elements", kBlockFields};
constexpr JsonRecordShape kBlockMessageShape{
    "struct BlockMessage", "struct BlockMessage with 2 elements", kBlockMessageFields};

}  // namespace

// ---- Values -------------------------------------------------------------------------------

bool read_string_json(JsonReader& reader, std::string& out) { return reader.read_string(out); }
bool read_i64_json(JsonReader& reader, std::int64_t& out) { return reader.read_i64(out); }
bool read_u64_json(JsonReader& reader, std::uint64_t& out) { return reader.read_u64(out); }
bool read_i32_json(JsonReader& reader, std::int32_t& out) { return reader.read_i32(out); }

// The string is taken as a view, which stays valid only until the next read, so it is parsed
// before any other call on the reader. A JSON number fails earlier as an invalid type against "a
// string". A parse failure's text from Amount::from_text is passed through unchanged and placed
// behind the string.
bool read_decimal_json(JsonReader& reader, Amount& out) {
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  Result<Amount> amount = Amount::from_text(text);
  if (!amount) return reader.fail_here(amount.error());
  out = *amount;
  return true;
}

// Same pattern as the amount reader: read a view, parse it at once, and pass any parse failure
// through placed behind the string.
bool public_key_from_json_text(JsonReader& reader, WalletKey& out) {
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  Result<WalletKey> key = WalletKey::from_text(text);
  if (!key) return reader.fail_here(key.error());
  out = *key;
  return true;
}

// Same pattern again. Signature::from_text decides what counts as valid text, and its failure
// message is used as is.
bool read_hex_signature_json(JsonReader& reader, Signature& out) {
  std::string_view text;
  if (!reader.read_string_view(text)) return false;
  Result<Signature> signature = Signature::from_text(text);
  if (!signature) return reader.fail_here(signature.error());
  out = *signature;
  return true;
}

// Here a wrong kind is reported against "valid peer id" rather than "a string". A parse failure
// gets its own message built from the string, so "abc" gives invalid value: string "abc", expected
// valid peer id.
bool read_peer_id_json(JsonReader& reader, PeerId& out) {
  std::string_view text;
  if (!reader.read_string_view(text, "valid peer id")) return false;
  Result<PeerId> id = PeerId::from_text(text);
  if (!id) {
    return reader.fail_here("invalid value: " + JsonReader::describe_string(text) +
                            ", expected valid peer id");
  }
  out = std::move(*id);
  return true;
}

// ---- Records ------------------------------------------------------------------------------

bool read_sign_json(JsonReader& reader, Sign& out) {
  // The lambda reads the signature for index 0 and treats every other index as the key.
  return reader.read_record(kSignShape, [&out](JsonReader& r, std::size_t field) {
    if (field == 0) return read_hex_signature_json(r, out.signatgure);
    return public_key_from_json_text(r, out.key);
  });
}

bool read_trx_data_json(JsonReader& reader, TrxData& out) {
  return reader.read_record(kTrxDataShape, [&out](JsonReader& r, std::size_t field) {
    // Cases follow kTrxDataFields, and the default case reads salt (index 4). from is a plain
    // string, while to must parse as a wallet key text.
    switch (field) {
      case 0:
        return read_string_json(r, out.from);
      case 1:
        return public_key_from_json_text(r, out.to);
      case 2:
        return read_decimal_json(r, out.value);
      case 3:
        return read_decimal_json(r, out.fee);
      default:
        return read_i32_json(r, out.salt);
    }
  });
}

// The nested data and sign records are read through the same reader, so their brackets spend
// nesting levels and a failure inside them ends the whole reading.
bool read_transaction_json(JsonReader& reader, Transaction& out) {
  return reader.read_record(kTransactionShape, [&out](JsonReader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_string_json(r, out.hash);
      case 1:
        return read_trx_data_json(r, out.data);
      case 2:
        return read_sign_json(r, out.sign);
      default:
        return read_string_json(r, out.date);
    }
  });
}

// The vector is cleared first so elements from an earlier call never mix in. Each element is
// emplaced before it is read so the reader fills it in place. On failure the list is cleared
// again, so [good, bad] leaves out empty rather than holding a half-read transaction.
bool read_transaction_list_json(JsonReader& reader, std::vector<Transaction>& out) {
  out.clear();
  const bool ok = reader.read_array("a sequence", [&out](JsonReader& r) {
    out.emplace_back();
    return read_transaction_json(r, out.back());
  });
  if (!ok) out.clear();
  return ok;
}

// reward, relay_fee and validator_fee are full transactions, each read by the transaction reader,
// so they nest two more records apiece.
bool read_coinbase_data_json(JsonReader& reader, CoinbaseData& out) {
  return reader.read_record(kCoinbaseDataShape, [&out](JsonReader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_transaction_json(r, out.reward);
      case 1:
        return read_decimal_json(r, out.fees);
      case 2:
        return public_key_from_json_text(r, out.relay_wallet);
      case 3:
        return read_transaction_json(r, out.relay_fee);
      default:
        return read_transaction_json(r, out.validator_fee);
    }
  });
}

// size is unsigned 64-bit, so a negative integer fails with the reader's out-of-range message
// rather than wrapping.
bool read_coinbase_json(JsonReader& reader, Coinbase& out) {
  return reader.read_record(kCoinbaseShape, [&out](JsonReader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_string_json(r, out.hash);
      case 1:
        return read_string_json(r, out.merkel);
      case 2:
        return read_u64_json(r, out.size);
      default:
        return read_coinbase_data_json(r, out.data);
    }
  });
}

// transactions go through read_transaction_list_json, which leaves the vector empty on failure.
bool read_body_json(JsonReader& reader, Body& out) {
  return reader.read_record(kBodyShape, [&out](JsonReader& r, std::size_t field) {
    if (field == 0) return read_coinbase_json(r, out.coinbase);
    return read_transaction_list_json(r, out.transactions);
  });
}

// number is a signed 64-bit integer. validator and relay use the peer id reader, whose wrong-kind
// message expects "valid peer id".
bool read_header_json(JsonReader& reader, Header& out) {
  return reader.read_record(kHeaderShape, [&out](JsonReader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_i64_json(r, out.number);
      case 1:
        return read_string_json(r, out.hash);
      case 2:
        return read_string_json(r, out.previous);
      case 3:
        return read_peer_id_json(r, out.validator);
      case 4:
        return read_peer_id_json(r, out.relay);
      case 5:
        return read_string_json(r, out.merkel);
      case 6:
        return read_sign_json(r, out.signature);
      default:
        return read_string_json(r, out.date);
    }
  });
}

bool read_block_json(JsonReader& reader, Block& out) {
  return reader.read_record(kBlockShape, [&out](JsonReader& r, std::size_t field) {
    if (field == 0) return read_header_json(r, out.header);
    return read_body_json(r, out.body);
  });
}

// A block message nests the whole block, three records deep down to each transaction's sign, so
// its budget use grows with that depth.
bool read_block_message_json(JsonReader& reader, BlockMessage& out) {
  return reader.read_record(kBlockMessageShape, [&out](JsonReader& r, std::size_t field) {
    if (field == 0) return read_block_json(r, out.block);
    return read_peer_id_json(r, out.next_leader);
  });
}

// ---- Whole texts --------------------------------------------------------------------------

JsonResult<Transaction> transaction_from_json(std::string_view text) {
  // Each whole-text reader requires only whitespace after the record and returns the reader's
  // first failure with its line and column.
  return read_whole_json<Transaction>(text, read_transaction_json);
}
JsonResult<Block> block_from_json(std::string_view text) {
  return read_whole_json<Block>(text, read_block_json);
}
JsonResult<BlockMessage> block_message_from_json(std::string_view text) {
  return read_whole_json<BlockMessage>(text, read_block_message_json);
}
JsonResult<TrxData> trx_data_from_json(std::string_view text) {
  return read_whole_json<TrxData>(text, read_trx_data_json);
}
JsonResult<Sign> sign_from_json(std::string_view text) {
  return read_whole_json<Sign>(text, read_sign_json);
}

}  // namespace qv::chain
