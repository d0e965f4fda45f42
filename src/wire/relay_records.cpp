// Relay records; see relay_records.h.
#include "wire/relay_records.h"

#include <array>

#include "chain/json_reader.h"

namespace qv::wire {
namespace {

using chain::JsonReader;
using chain::JsonRecordShape;

// The order of these names fixes the index passed to the field callback: read_address maps index 0
// to `addr` and any other index to `wallet`.
constexpr std::array<std::string_view, 2> kAddressFields = {"addr", "wallet"};
constexpr JsonRecordShape kAddressShape = {"struct Address", "struct Address with 2 elements",
                                           kAddressFields};
constexpr std::array<std::string_view, 2> kAddressesFields = {"status", "data"};
constexpr JsonRecordShape kAddressesShape = {"struct Addresses", "struct Addresses with 2 elements",
                                             kAddressesFields};

bool read_address(JsonReader& reader, Address& out) {
  return reader.read_record(kAddressShape, [&out](JsonReader& r, std::size_t index) {
    return chain::read_string_json(r, index == 0 ? out.addr : out.wallet);
  });
}

// `data` is cleared before the array is read so that it ends up holding only the elements of this
// one array; each element is decoded by read_address and appended in order.
bool read_addresses(JsonReader& reader, Addresses& out) {
  return reader.read_record(kAddressesShape, [&out](JsonReader& r, std::size_t index) {
    if (index == 0) return chain::read_string_json(r, out.status);
    out.data.clear();
    return r.read_array("a sequence", [&out](JsonReader& element_reader) {
      Address address;
      if (!read_address(element_reader, address)) return false;
      out.data.push_back(std::move(address));
      return true;
    });
  });
}

// A key length of -1 tells libbson that the key is NUL-terminated; the value's length is passed
// explicitly, so the whole std::string is appended, including any embedded NUL bytes.
void append_utf8(bson_t& document, const char* key, const std::string& value) {
  bson_append_utf8(&document, key, -1, value.data(), static_cast<int>(value.size()));
}

}  // namespace

// The record must be followed only by whitespace; if either the record or the end check fails, the
// result is the reader's stored error text.
Result<Addresses> addresses_from_json(std::string_view text) {
  JsonReader reader(text);
  Addresses addresses;
  if (!read_addresses(reader, addresses) || !reader.expect_end()) {
    return Error{reader.take_error().to_string()};
  }
  return addresses;
}

void write_relay_bson(const chain::Relay& relay, bson_t& document) {
  // A relay taken from the list has no peer id yet, so `peerid` is written as a BSON null rather
  // than being left out, which keeps all three keys in every stored document.
  if (relay.peerid) {
    append_utf8(document, "peerid", relay.peerid->to_text());
  } else {
    bson_append_null(&document, "peerid", -1);
  }
  append_utf8(document, "wallet", relay.wallet);
  append_utf8(document, "addr", relay.addr);
}

chain::BsonDocument relay_to_document(const chain::Relay& relay) {
  chain::BsonDocument document;
  write_relay_bson(relay, *document);
  return document;
}

}  // namespace qv::wire
