// Validator documents and the validators that announce themselves after their synchronisation.
#include "consensus/synced_validators.h"

#include <array>
#include <optional>

#include "chain/bson_reader.h"
#include "chain/bson_value.h"
#include "consensus/turn.h"

namespace qv::consensus {
namespace {

// An entry's position here is the case number read_field switches on, and it also sets the order
// of the missing-field check, so the two must stay aligned.
constexpr std::array<std::string_view, 5> kFields = {"peerid", "wallet", "waiting", "ip",
                                                     "join_date"};

Error invalid_type(const chain::BsonValue& value, std::string_view expected) {
  return Error{"invalid type: " + chain::describe_bson_value(value) + ", expected " +
               std::string(expected)};
}

Result<std::string> read_text(const chain::BsonValue& value) {
  if (value.kind != chain::BsonKind::string) return invalid_type(value, "a string");
  return std::string(value.as_text());
}

// Fills one Validator member from a BSON value by its kFields index. A type or decode error is
// returned and leaves the other members untouched.
Status read_field(std::size_t index, const chain::BsonValue& value, Validator& out) {
  switch (index) {
    case 0: {
      Result<chain::PeerId> peer_id = chain::read_peer_id_bson(value);
      if (!peer_id.ok()) return peer_id.take_error();
      out.peerid = std::move(*peer_id);
      return {};
    }
    case 1: {
      if (value.kind != chain::BsonKind::string) return invalid_type(value, "a string");
      Result<chain::WalletKey> wallet = chain::WalletKey::from_text(value.as_text());
      if (!wallet.ok()) return wallet.take_error();
      out.wallet = *wallet;
      return {};
    }
    case 2:
      // Both integer widths are accepted, with the 32-bit one widened, though validator_document
      // always writes 64 bits.
      if (value.kind == chain::BsonKind::int64) {
        out.waiting = value.as_int64();
      } else if (value.kind == chain::BsonKind::int32) {
        out.waiting = value.as_int32();
      } else {
        return invalid_type(value, "i64");
      }
      return {};
    // Indexes 3 and 4 both hold text, so one branch serves ip and join_date and picks the member
    // by index.
    default: {
      Result<std::string> text = read_text(value);
      if (!text.ok()) return text.take_error();
      (index == 3 ? out.ip : out.join_date) = std::move(*text);
      return {};
    }
  }
}

// The -1 means the key is NUL-terminated, while the text goes by its explicit length, so it needs
// no terminator.
void append_text(bson_t* document, const char* key, std::string_view text) {
  bson_append_utf8(document, key, -1, text.data(), static_cast<int>(text.size()));
}

}  // namespace

// Keys are written in a fixed order and waiting always as int64; read_validator_bson accepts this
// form and more.
store::Document validator_document(const Validator& validator) {
  store::Document document;
  bson_t* bson = document.mutable_bson();
  append_text(bson, "peerid", validator.peerid.to_text());
  append_text(bson, "wallet", validator.wallet.to_text());
  bson_append_int64(bson, "waiting", -1, validator.waiting);
  append_text(bson, "ip", validator.ip);
  append_text(bson, "join_date", validator.join_date);
  return document;
}

// Walks the top-level elements once, skipping unknown keys and rejecting a second occurrence of a
// known one, then requires all five. A document without wallet and ip reports "missing field
// `wallet`", the first absent one in kFields order.
Result<Validator> read_validator_bson(const store::Document& document) {
  Result<chain::BsonValue> top = chain::bson_document_value(
      std::span<const std::uint8_t>(document.data(), document.size()), chain::BsonPath::document);
  if (!top.ok()) return top.take_error();
  Validator validator;
  std::array<bool, 5> seen{};
  chain::BsonCursor cursor(*top);
  chain::BsonElement element;
  while (true) {
    Result<bool> more = cursor.next(element);
    if (!more.ok()) return more.take_error();
    if (!*more) break;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // The kFields entries differ, so at most one index matches.
      if (element.key == kFields[i]) index = i;
    }
    if (!index) continue;
    if (seen[*index]) return Error{"duplicate field `" + std::string(kFields[*index]) + "`"};
    seen[*index] = true;
    // A field's read error aborts the whole read; no partial Validator is returned.
    Status read = read_field(*index, element.value, validator);
    if (!read.ok()) return read.take_error();
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return Error{"missing field `" + std::string(kFields[i]) + "`"};
  }
  return validator;
}

store::Document peerid_document(const chain::PeerId& peer_id) {
  store::Document document;
  append_text(document.mutable_bson(), "peerid", peer_id.to_text());
  return document;
}

// A VSync without waiting becomes a validator with waiting 0, as does the one syncing_completed
// sends.
Validator validator_from_vsync(const wire::VSync& record) {
  return Validator{record.peerid, record.wallet, record.waiting.value_or(0), record.ip,
                   record.join_date};
}

Status insert_synced_validators(const wire::VSync& record, const store::Database& database,
                                EventSink& events, LogSink& log) {
  const Validator validator = validator_from_vsync(record);
  const store::Document filter = peerid_document(record.peerid);
  const store::Collection validators = database.collection(kValidatorsCollection);
  Result<std::optional<store::Document>> known = validators.find_one(filter);
  Result<std::optional<store::Document>> removed =
      database.collection(kOutnodesCollection).find_one(filter);
  // A failed lookup counts as absent, so a database error on either collection can still lead to
  // an insert.
  const bool found = (known.ok() && known->has_value()) || (removed.ok() && removed->has_value());
  // Known or previously removed peers end here with success and no event.
  if (found) return {};
  if (!validators.insert_one(validator_document(validator)).ok()) {
    return Error{std::string(kInsertValidatorFailed)};
  }
  // The joined event follows only a successful insert.
  emit_text_event(events, log, "status", record.peerid.to_text() + " joined");
  return {};
}

}  // namespace qv::consensus
