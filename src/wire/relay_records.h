// The relay records of the node: the relay list that the network's web service answers
// (`Addresses` of `Address` entries) and the stored form of a `Relay` in the collections `relays`
// and `relay` (the record itself and its reader `read_relay_bson` belong to the chain library).
//
// Callers: relay discovery (the list), the relay bookkeeping of the event loop and the gossip
// handler (the documents). Pure functions on plain values; safe from any thread. Reading a bad
// answer gives a decoding error and never stops the node.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <vector>

#include "chain/bson_document.h"
#include "chain/records.h"
#include "common/result.h"

namespace qv::wire {

// One relay of the list; neither text is decoded here.
struct Address {
  std::string addr;    // multiaddr text
  std::string wallet;  // wallet address text
  friend bool operator==(const Address&, const Address&) = default;
};

struct Addresses {
  std::string status;  // the service's result text ("success")
  std::vector<Address> data;
  friend bool operator==(const Addresses&, const Addresses&) = default;
};

// The whole answer body: one Addresses value, then only whitespace. The error text is the
// decoder's message with its place.
Result<Addresses> addresses_from_json(std::string_view text);

// The relay's stored document: `peerid` (the base58 text, or null when none), `wallet`, `addr`,
// in that order. The database adds `_id` on insertion.
chain::BsonDocument relay_to_document(const chain::Relay& relay);
// Appends those fields to a document the caller has started empty.
void write_relay_bson(const chain::Relay& relay, bson_t& document);

// A relay taken from the list: no peer id yet.
inline chain::Relay relay_from_address(const Address& address) {
  return chain::Relay{std::nullopt, address.wallet, address.addr};
}

}  // namespace qv::wire
