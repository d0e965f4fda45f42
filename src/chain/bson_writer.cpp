// The stored document forms; see bson_writer.h.
#include "chain/bson_writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/fatal.h"

namespace qv::chain {
namespace {

// libbson refuses an append only when the document would pass its 2 GiB limit, which no record
// of the system reaches.
void check(bool appended) {
  // Any refused append ends the process, so the writers below return only the errors they detect
  // themselves.
  if (!appended) qv::fatal("BSON document outgrew its size limit");
}

// libbson takes key lengths as int; the keys here are short fixed names and decimal array indexes.
int key_length(std::string_view key) { return static_cast<int>(key.size()); }

void append_text(bson_t& document, std::string_view key, std::string_view text) {
  check(bson_append_utf8(&document, key.data(), key_length(key), text.data(),
                         static_cast<int>(text.size())));
}

void append_int64(bson_t& document, std::string_view key, std::int64_t value) {
  check(bson_append_int64(&document, key.data(), key_length(key), value));
}

void append_int32(bson_t& document, std::string_view key, std::int32_t value) {
  check(bson_append_int32(&document, key.data(), key_length(key), value));
}

Status append_unsigned(bson_t& document, std::string_view key, std::uint64_t value) {
  // BSON has no unsigned 64-bit type, so values up to 2^63 - 1 are stored as int64 and larger ones
  // are refused: 9223372036854775807 is written, 9223372036854775808 fails.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error{
        "BSON does not support unsigned integers.\n                 An attempt to "
        "serialize the value: " +
        std::to_string(value) + " in a signed type failed due to the value's size."};
  }
  append_int64(document, key, static_cast<std::int64_t>(value));
  return ok_status();
}

// Converts a nested record into a child document under `key`.
template <typename Record>
Status append_record(bson_t& document, std::string_view key, const Record& record,
                     Status (*write)(const Record&, bson_t&)) {
  bson_t child;
  // The child is written inside the parent's buffer, so nothing else may be appended to the parent
  // until the child is ended.
  check(bson_append_document_begin(&document, key.data(), key_length(key), &child));
  Status written = write(record, child);
  // The child must be closed even on failure, so that the parent can be destroyed cleanly.
  check(bson_append_document_end(&document, &child));
  // The error, if any, is returned only after the child has been closed, leaving a well-formed but
  // partial parent for the caller to drop.
  return written;
}

Result<BsonDocument> to_document(auto const& record, auto write) {
  BsonDocument document;
  // A failing writer leaves a partly filled document, which is discarded here; only the error goes
  // back.
  Status written = write(record, *document);
  if (!written) return written.take_error();
  return document;
}

}  // namespace

Status write_sign_bson(const Sign& sign, bson_t& document) {
  append_text(document, "signatgure", sign.signatgure.to_text());
  append_text(document, "key", sign.key.to_text());
  return ok_status();
}

Status write_trx_data_bson(const TrxData& data, bson_t& document) {
  append_text(document, "from", data.from);
  append_text(document, "to", data.to.to_text());
  append_text(document, "value", data.value.to_text());
  append_text(document, "fee", data.fee.to_text());
  // salt is the one integer of this record; every other field, amounts included, is stored as
  // text.
  append_int32(document, "salt", data.salt);
  return ok_status();
}

Status write_transaction_bson(const Transaction& transaction, bson_t& document) {
  append_text(document, "hash", transaction.hash);
  // An error in a nested writer stops the record at once, so the keys after it are never written.
  QV_TRY_STATUS(append_record(document, "data", transaction.data, &write_trx_data_bson));
  QV_TRY_STATUS(append_record(document, "sign", transaction.sign, &write_sign_bson));
  append_text(document, "date", transaction.date);
  return ok_status();
}

Status write_coinbase_data_bson(const CoinbaseData& data, bson_t& document) {
  QV_TRY_STATUS(append_record(document, "reward", data.reward, &write_transaction_bson));
  append_text(document, "fees", data.fees.to_text());
  append_text(document, "relay_wallet", data.relay_wallet.to_text());
  QV_TRY_STATUS(append_record(document, "relay_fee", data.relay_fee, &write_transaction_bson));
  QV_TRY_STATUS(
      append_record(document, "validator_fee", data.validator_fee, &write_transaction_bson));
  return ok_status();
}

Status write_coinbase_bson(const Coinbase& coinbase, bson_t& document) {
  append_text(document, "hash", coinbase.hash);
  append_text(document, "merkel", coinbase.merkel);
  // size is the only unsigned field, and above the signed 64-bit range it fails the whole block.
  QV_TRY_STATUS(append_unsigned(document, "size", coinbase.size));
  QV_TRY_STATUS(append_record(document, "data", coinbase.data, &write_coinbase_data_bson));
  return ok_status();
}

Status write_body_bson(const Body& body, bson_t& document) {
  QV_TRY_STATUS(append_record(document, "coinbase", body.coinbase, &write_coinbase_bson));
  bson_t array;
  // Array elements are keyed "0", "1", "2" and so on in order, as BSON arrays require.
  check(bson_append_array_begin(&document, "transactions", key_length("transactions"), &array));
  Status written = ok_status();
  // Sixteen bytes hold any 32-bit index in decimal, which is at most ten digits plus a NUL.
  char index_buffer[16];
  // The loop stops at the first failed transaction but still falls through to close the array, so
  // the outer document stays well-formed.
  for (std::size_t index = 0; index < body.transactions.size() && written.ok(); ++index) {
    const char* key = nullptr;
    const std::size_t length = bson_uint32_to_string(static_cast<std::uint32_t>(index), &key,
                                                     index_buffer, sizeof index_buffer);
    // The key is taken from the pointer and length returned above, not read from index_buffer
    // directly.
    written = append_record(array, std::string_view(key, length), body.transactions[index],
                            &write_transaction_bson);
  }
  check(bson_append_array_end(&document, &array));
  return written;
}

Status write_header_bson(const Header& header, bson_t& document) {
  // number goes in as a signed 64-bit integer with no range check, unlike the unsigned size of a
  // coinbase.
  append_int64(document, "number", header.number);
  append_text(document, "hash", header.hash);
  append_text(document, "previous", header.previous);
  append_text(document, "validator", header.validator.to_text());
  append_text(document, "relay", header.relay.to_text());
  append_text(document, "merkel", header.merkel);
  QV_TRY_STATUS(append_record(document, "signature", header.signature, &write_sign_bson));
  append_text(document, "date", header.date);
  return ok_status();
}

Status write_block_bson(const Block& block, bson_t& document) {
  // Keys follow declaration order, header before body; a failure inside the header leaves no body
  // key.
  QV_TRY_STATUS(append_record(document, "header", block.header, &write_header_bson));
  QV_TRY_STATUS(append_record(document, "body", block.body, &write_body_bson));
  return ok_status();
}

Status write_reciept_bson(const Reciept& reciept, bson_t& document) {
  // block is the one integer of a receipt; every other field, value included, is stored as text.
  append_int64(document, "block", reciept.block);
  append_text(document, "hash", reciept.hash);
  append_text(document, "from", reciept.from);
  append_text(document, "to", reciept.to);
  append_text(document, "value", reciept.value.to_text());
  append_text(document, "status", reciept.status);
  append_text(document, "description", reciept.description);
  append_text(document, "date", reciept.date);
  return ok_status();
}

Result<BsonDocument> block_to_document(const Block& block) {
  return to_document(block, &write_block_bson);
}

Result<BsonDocument> reciept_to_document(const Reciept& reciept) {
  return to_document(reciept, &write_reciept_bson);
}

}  // namespace qv::chain
