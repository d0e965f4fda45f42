// The readers of stored documents; see bson_reader.h. One generic record reader serves every
// record through a table of its fields in declaration order.
#include "chain/bson_reader.h"

#include <array>
#include <limits>

namespace qv::chain {
namespace {

// Builds the text "invalid type: <what was found>, expected <expected>", with the found value
// described by describe_bson_value.
Error invalid_type(const BsonValue& value, std::string_view expected) {
  return Error{"invalid type: " + describe_bson_value(value) + ", expected " +
               std::string(expected)};
}

// Builds "invalid value: <found>, expected <expected>"; the caller supplies both texts, e.g. "byte
// array" or an integer_text.
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

// For -5 this gives "integer `-5`", the form used in range and sign errors.
std::string integer_text(std::int64_t number) { return "integer `" + std::to_string(number) + "`"; }

// Only binary subtype 0 counts; a binary value with any other subtype falls through to the type
// error of its reader.
bool is_generic_binary(const BsonValue& value) {
  return value.kind == BsonKind::binary && value.binary_subtype() == 0;
}

// One entry of a record table: the stored key, a function that parses the value and stores it into
// the record, and whether the key may be absent without a missing-field error.
template <typename Record>
struct Field {
  std::string_view name;
  Status (*read)(const BsonValue&, Record&);
  bool optional = false;
};

// A record's name for error texts and its fields in declaration order; that order fixes the array
// form and which missing field is reported.
template <typename Record, std::size_t N>
struct RecordSpec {
  std::string_view name;  // as in messages, without "struct "
  std::array<Field<Record>, N> fields;
};

// Reads one field's value with its reader and stores it in the record.
template <auto Member, auto Reader, typename Record>
Status read_into(const BsonValue& value, Record& record) {
  // On failure the error is passed on and the member keeps its earlier value; on success the
  // parsed value is moved into the member.
  auto result = Reader(value);
  if (!result) return result.take_error();
  record.*Member = std::move(*result);
  return ok_status();
}

// Linear search by exact key; -1 means the key belongs to no field of this record.
template <typename Record, std::size_t N>
int field_index(const RecordSpec<Record, N>& spec, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (spec.fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// Reports only the first required field not seen, in declaration order: a Header without "hash"
// and "date" fails with "missing field `hash`".
template <typename Record, std::size_t N>
Error missing_field(const RecordSpec<Record, N>& spec, const std::array<bool, N>& seen) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !spec.fields[i].optional) {
      return Error{"missing field `" + std::string(spec.fields[i].name) + "`"};
    }
  }
  return Error{};  // not reached: callers check first
}

// True when every field that is not optional was seen; absent optional fields keep the value from
// Record{}.
template <typename Record, std::size_t N>
bool complete(const RecordSpec<Record, N>& spec, const std::array<bool, N>& seen) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !spec.fields[i].optional) return false;
  }
  return true;
}

// Raw path: entries in stored order; a repeated field fails at once, unknown keys are walked.
template <typename Record, std::size_t N>
Result<Record> read_document_form_raw(const BsonValue& value, const RecordSpec<Record, N>& spec) {
  // Fields not in the stored entries keep their value-initialized defaults from Record{}.
  Record record{};
  std::array<bool, N> seen{};
  BsonCursor cursor(value);
  BsonElement element;
  for (;;) {
    // A malformed entry makes next fail, and that error is returned as it is reached, after any
    // earlier fields were already read.
    Result<bool> more = cursor.next(element);
    if (!more) return more.take_error();
    if (!*more) break;
    const int index = field_index(spec, element.key);
    if (index < 0) {
      // Unknown keys are still walked, so a malformed value under an unknown key fails the whole
      // record.
      QV_TRY_STATUS(skip_bson_value(element.value));
      continue;
    }
    const auto& field = spec.fields[static_cast<std::size_t>(index)];
    // The check comes before reading, so the second value of a repeated key is never parsed.
    if (seen[static_cast<std::size_t>(index)]) {
      return Error{"duplicate field `" + std::string(field.name) + "`"};
    }
    QV_TRY_STATUS(field.read(element.value, record));
    // Marked only after a successful read; a failed reader has already returned.
    seen[static_cast<std::size_t>(index)] = true;
  }
  // Checked after all entries, so an error in a present field is reported before a missing one.
  if (!complete(spec, seen)) return missing_field(spec, seen);
  return record;
}

// Document path: the document value holds each key once, the later stored value in the earlier
// one's place. The whole document was checked before any reader ran.
template <typename Record, std::size_t N>
Result<Record> read_document_form_value(const BsonValue& value, const RecordSpec<Record, N>& spec) {
  // latest keeps the last value per field, order the field slots in the order their keys first
  // appeared; with stored keys hash, date, hash the readers run for hash (second value) and then
  // date.
  std::array<BsonValue, N> latest{};
  std::array<bool, N> seen{};
  std::array<std::size_t, N> order{};
  std::size_t count = 0;
  BsonCursor cursor(value);
  BsonElement element;
  for (;;) {
    Result<bool> more = cursor.next(element);
    if (!more) return more.take_error();
    if (!*more) break;
    const int index = field_index(spec, element.key);
    // No skip is needed for unknown keys here: checked_document_value walked the whole document
    // beforehand.
    if (index < 0) continue;
    const auto slot = static_cast<std::size_t>(index);
    if (!seen[slot]) order[count++] = slot;
    seen[slot] = true;
    latest[slot] = element.value;
  }
  Record record{};
  // Readers run only after the scan, each once, on the later value; a failure stops at the first
  // field in first-appearance order.
  for (std::size_t i = 0; i < count; ++i) {
    QV_TRY_STATUS(spec.fields[order[i]].read(latest[order[i]], record));
  }
  if (!complete(spec, seen)) return missing_field(spec, seen);
  return record;
}

// Array form: one element per field in declaration order; elements behind the last field are
// neither read nor checked.
template <typename Record, std::size_t N>
Result<Record> read_array_form(const BsonValue& value, const RecordSpec<Record, N>& spec) {
  // Elements are matched to fields by position; their keys are not looked at.
  Record record{};
  BsonCursor cursor(value);
  BsonElement element;
  for (std::size_t i = 0; i < N; ++i) {
    Result<bool> more = cursor.next(element);
    if (!more) return more.take_error();
    // Too few elements: a Sign array with one element fails with "invalid length 1, expected
    // struct Sign with 2 elements".
    if (!*more) {
      return Error{"invalid length " + std::to_string(i) + ", expected struct " +
                   std::string(spec.name) + " with " + std::to_string(N) + " elements"};
    }
    QV_TRY_STATUS(spec.fields[i].read(element.value, record));
  }
  return record;
}

// Chooses the reader by the value's kind and, for documents, by path; arrays use the positional
// form whatever the path.
template <typename Record, std::size_t N>
Result<Record> read_record(const BsonValue& value, const RecordSpec<Record, N>& spec) {
  if (value.kind == BsonKind::document) {
    return value.path == BsonPath::raw ? read_document_form_raw(value, spec)
                                       : read_document_form_value(value, spec);
  }
  if (value.kind == BsonKind::array) return read_array_form(value, spec);
  if (is_extended_form(value)) {
    // Its extended form is a document whose keys all begin with "$", so no field is found.
    if (value.path == BsonPath::raw) QV_TRY_STATUS(skip_bson_value(value));
    // With nothing seen, the first required field is reported: "missing field `number`" for a
    // Header, "missing field `wallet`" for a Relay, whose peerid is optional.
    return missing_field(spec, std::array<bool, N>{});
  }
  // Any other kind, e.g. a string or an integer, fails as "expected struct <name>".
  return invalid_type(value, "struct " + std::string(spec.name));
}

// --- Record tables ------------------------------------------------------------------------------

constexpr RecordSpec<Sign, 2> kSign{
    "Sign",
    {{{"signatgure", &read_into<&Sign::signatgure, signature_from_bson_value, Sign>},
      {"key", &read_into<&Sign::key, public_key_from_bson_value, Sign>}}}};

// Salt is read as i32, so an int64 outside the i32 range fails here.
constexpr RecordSpec<TrxData, 5> kTrxData{
    "TrxData",
    {{{"from", &read_into<&TrxData::from, read_string_bson, TrxData>},
      {"to", &read_into<&TrxData::to, public_key_from_bson_value, TrxData>},
      {"value", &read_into<&TrxData::value, read_decimal_bson, TrxData>},
      {"fee", &read_into<&TrxData::fee, read_decimal_bson, TrxData>},
      {"salt", &read_into<&TrxData::salt, read_i32_bson, TrxData>}}}};

constexpr RecordSpec<Transaction, 4> kTransaction{
    "Transaction",
    {{{"hash", &read_into<&Transaction::hash, read_string_bson, Transaction>},
      {"data", &read_into<&Transaction::data, read_trx_data_bson, Transaction>},
      {"sign", &read_into<&Transaction::sign, read_sign_bson, Transaction>},
      {"date", &read_into<&Transaction::date, read_string_bson, Transaction>}}}};

// Reward, relay_fee and validator_fee are whole Transaction records, each read by the same
// table-driven reader.
constexpr RecordSpec<CoinbaseData, 5> kCoinbaseData{
    "CoinbaseData",
    {{{"reward", &read_into<&CoinbaseData::reward, read_transaction_bson, CoinbaseData>},
      {"fees", &read_into<&CoinbaseData::fees, read_decimal_bson, CoinbaseData>},
      {"relay_wallet",
       &read_into<&CoinbaseData::relay_wallet, public_key_from_bson_value, CoinbaseData>},
      {"relay_fee", &read_into<&CoinbaseData::relay_fee, read_transaction_bson, CoinbaseData>},
      {"validator_fee",
       &read_into<&CoinbaseData::validator_fee, read_transaction_bson, CoinbaseData>}}}};

constexpr RecordSpec<Coinbase, 4> kCoinbase{
    "Coinbase",
    {{{"hash", &read_into<&Coinbase::hash, read_string_bson, Coinbase>},
      {"merkel", &read_into<&Coinbase::merkel, read_string_bson, Coinbase>},
      {"size", &read_into<&Coinbase::size, read_u64_bson, Coinbase>},
      {"data", &read_into<&Coinbase::data, read_coinbase_data_bson, Coinbase>}}}};

constexpr RecordSpec<Body, 2> kBody{
    "Body",
    {{{"coinbase", &read_into<&Body::coinbase, read_coinbase_bson, Body>},
      {"transactions", &read_into<&Body::transactions, read_transaction_list_bson, Body>}}}};

// Validator and relay take a peer id as text, generic binary, or on the raw path an ObjectId.
constexpr RecordSpec<Header, 8> kHeader{
    "Header",
    {{{"number", &read_into<&Header::number, read_i64_bson, Header>},
      {"hash", &read_into<&Header::hash, read_string_bson, Header>},
      {"previous", &read_into<&Header::previous, read_string_bson, Header>},
      {"validator", &read_into<&Header::validator, read_peer_id_bson, Header>},
      {"relay", &read_into<&Header::relay, read_peer_id_bson, Header>},
      {"merkel", &read_into<&Header::merkel, read_string_bson, Header>},
      {"signature", &read_into<&Header::signature, read_sign_bson, Header>},
      {"date", &read_into<&Header::date, read_string_bson, Header>}}}};

constexpr RecordSpec<Block, 2> kBlock{
    "Block",
    {{{"header", &read_into<&Block::header, read_header_bson, Block>},
      {"body", &read_into<&Block::body, read_body_bson, Block>}}}};

// Peerid is the only optional field in these tables; a stored null reads as an empty optional, and
// an absent key leaves the default.
constexpr RecordSpec<Relay, 3> kRelay{
    "Relay",
    {{{"peerid", &read_into<&Relay::peerid, read_optional_peer_id_bson, Relay>, true},
      {"wallet", &read_into<&Relay::wallet, read_string_bson, Relay>},
      {"addr", &read_into<&Relay::addr, read_string_bson, Relay>}}}};

// The document path checks the whole document before reading, as a client building a document
// value does; skip_bson_value is that check.
Result<BsonValue> checked_document_value(const bson_t& document) {
  // The bytes stay owned by the bson_t, so the document must outlive the returned value and
  // everything read from it.
  Result<BsonValue> value =
      bson_document_value({bson_get_data(&document), document.len}, BsonPath::document);
  if (!value) return value;
  // Walking the whole value here makes a malformed document fail before any field reader runs.
  QV_TRY_STATUS(skip_bson_value(*value));
  return value;
}

}  // namespace

// --- Records ------------------------------------------------------------------------------------

Result<Block> read_block_bson(const BsonValue& value) { return read_record(value, kBlock); }
Result<Header> read_header_bson(const BsonValue& value) { return read_record(value, kHeader); }
Result<Sign> read_sign_bson(const BsonValue& value) { return read_record(value, kSign); }
Result<Body> read_body_bson(const BsonValue& value) { return read_record(value, kBody); }
Result<Coinbase> read_coinbase_bson(const BsonValue& value) {
  return read_record(value, kCoinbase);
}
Result<CoinbaseData> read_coinbase_data_bson(const BsonValue& value) {
  return read_record(value, kCoinbaseData);
}
Result<Transaction> read_transaction_bson(const BsonValue& value) {
  return read_record(value, kTransaction);
}
Result<TrxData> read_trx_data_bson(const BsonValue& value) { return read_record(value, kTrxData); }
// Each public reader fixes one record table; nested records call back into these, so a Block read
// recurses through Header, Body, Coinbase and Transaction.
Result<Relay> read_relay_bson(const BsonValue& value) { return read_record(value, kRelay); }

// Reads an array of transactions in stored order; the first bad element fails the whole list and
// no partial list is returned.
Result<std::vector<Transaction>> read_transaction_list_bson(const BsonValue& value) {
  if (value.kind != BsonKind::array) return invalid_type(value, "a sequence");
  std::vector<Transaction> transactions;
  BsonCursor cursor(value);
  BsonElement element;
  for (;;) {
    Result<bool> more = cursor.next(element);
    if (!more) return more.take_error();
    if (!*more) break;
    Result<Transaction> transaction = read_transaction_bson(element.value);
    if (!transaction) return transaction.take_error();
    transactions.push_back(std::move(*transaction));
  }
  return transactions;
}

// Reads a block from an in-memory document by the document path: the whole document is walked and
// checked first, and each field then takes the last value stored under its key.
Result<Block> read_block_bson(const bson_t& document) {
  Result<BsonValue> value = checked_document_value(document);
  if (!value) return value.take_error();
  return read_block_bson(*value);
}

Result<Relay> read_relay_bson(const bson_t& document) {
  Result<BsonValue> value = checked_document_value(document);
  if (!value) return value.take_error();
  return read_relay_bson(*value);
}

// Raw path: the stored bytes are not checked as a whole first, so errors surface in stored order
// as entries are reached.
Result<Block> read_block_bson_raw(std::span<const std::uint8_t> stored) {
  Result<BsonValue> value = bson_document_value(stored, BsonPath::raw);
  if (!value) return value.take_error();
  return read_block_bson(*value);
}

Result<Transaction> read_transaction_bson_raw(std::span<const std::uint8_t> stored) {
  Result<BsonValue> value = bson_document_value(stored, BsonPath::raw);
  if (!value) return value.take_error();
  return read_transaction_bson(*value);
}

// --- Values -------------------------------------------------------------------------------------

Result<std::string> read_string_bson(const BsonValue& value) {
  // Accepts a BSON string or generic binary whose bytes are valid UTF-8; invalid bytes give
  // "invalid value: byte array, expected a string".
  if (value.kind == BsonKind::string) return std::string(value.as_text());
  if (is_generic_binary(value)) {
    const auto bytes = value.binary_bytes();
    if (!is_valid_utf8(bytes)) return invalid_value("byte array", "a string");
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return invalid_type(value, "a string");
}

// An int32 is widened; doubles and other kinds fail as type errors.
Result<std::int64_t> read_i64_bson(const BsonValue& value) {
  if (value.kind == BsonKind::int64) return value.as_int64();
  if (value.kind == BsonKind::int32) return std::int64_t{value.as_int32()};
  return invalid_type(value, "i64");
}

// Either integer width is accepted, but negative values fail: -1 gives "invalid value: integer
// `-1`, expected u64".
Result<std::uint64_t> read_u64_bson(const BsonValue& value) {
  if (value.kind != BsonKind::int64 && value.kind != BsonKind::int32) {
    return invalid_type(value, "u64");
  }
  const std::int64_t number =
      value.kind == BsonKind::int64 ? value.as_int64() : std::int64_t{value.as_int32()};
  if (number < 0) return invalid_value(integer_text(number), "u64");
  return static_cast<std::uint64_t>(number);
}

// An int64 is accepted only in the i32 range: 3000000000 fails with "invalid value: integer
// `3000000000`, expected i32".
Result<std::int32_t> read_i32_bson(const BsonValue& value) {
  if (value.kind == BsonKind::int32) return value.as_int32();
  if (value.kind == BsonKind::int64) {
    const std::int64_t number = value.as_int64();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      return invalid_value(integer_text(number), "i32");
    }
    return static_cast<std::int32_t>(number);
  }
  return invalid_type(value, "i32");
}

Result<Amount> read_decimal_bson(const BsonValue& value) {
  // Only strings are accepted; the amount keeps the scale of its text, so "1.50" stays at 2
  // places.
  if (value.kind != BsonKind::string) return invalid_type(value, "a string");
  return Amount::from_text(value.as_text());
}

Result<WalletKey> public_key_from_bson_value(const BsonValue& value) {
  // Goes through read_string_bson, so a key stored as UTF-8 generic binary is accepted too.
  Result<std::string> text = read_string_bson(value);
  if (!text) return text.take_error();
  return WalletKey::from_text(*text);
}

Result<Signature> signature_from_bson_value(const BsonValue& value) {
  Result<std::string> text = read_string_bson(value);
  if (!text) return text.take_error();
  return Signature::from_text(*text);
}

Result<PeerId> read_peer_id_bson(const BsonValue& value) {
  if (value.kind == BsonKind::string) {
    // A string that does not parse is reported with the found value's description, not the
    // parser's own error.
    Result<PeerId> id = PeerId::from_text(value.as_text());
    if (!id) return invalid_value(describe_bson_value(value), "valid peer id");
    return id;
  }
  std::span<const std::uint8_t> bytes;
  if (is_generic_binary(value)) {
    bytes = value.binary_bytes();
  } else if (value.kind == BsonKind::object_id && value.path == BsonPath::raw) {
    // Raw stored bytes hand an ObjectId to the parser as its 12 bytes.
    bytes = value.object_id_bytes();
  } else {
    return invalid_type(value, "valid peer id");
  }
  // Both the generic binary bytes and the raw ObjectId bytes go through the same parse; a failure
  // is reported as a byte array whatever the source kind.
  Result<PeerId> id = PeerId::from_bytes(bytes);
  if (!id) return invalid_value("byte array", "valid peer id");
  return id;
}

Result<std::optional<PeerId>> read_optional_peer_id_bson(const BsonValue& value) {
  // Null is the only kind that means "no peer id"; any other value must parse as one.
  if (value.kind == BsonKind::null) return std::optional<PeerId>();
  Result<PeerId> id = read_peer_id_bson(value);
  if (!id) return id.take_error();
  return std::optional<PeerId>(std::move(*id));
}

}  // namespace qv::chain
