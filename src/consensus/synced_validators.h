// The validator set's stored form and its growth: the `Validator` record of the collection
// `validators` (its BSON writer and reader) and insert_synced_validators, which turns a
// validator's announcement (`VSync`, from a SyncMessage request or gossip message) into a new
// validator unless the node already knows it or has taken it out (`outnodes`).
//
// Callers: the request step, the gossip handler's membership messages, and the consensus
// validator set and election, which read and update these documents. Runs on the caller's thread
// (the node task); the store is the only shared thing and it does its own locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/records.h"
#include "common/events.h"
#include "common/log.h"
#include "common/result.h"
#include "store/database.h"
#include "wire/messages.h"

namespace qv::consensus {

inline constexpr std::string_view kValidatorsCollection = "validators";
inline constexpr std::string_view kOutnodesCollection = "outnodes";
inline constexpr std::string_view kInsertValidatorFailed =
    "Error while inserting new validator-(relay/tools/syncer 48)";

struct Validator {
  chain::PeerId peerid;
  chain::WalletKey wallet;
  std::int64_t waiting = 0;
  std::string ip;
  std::string join_date;

  friend bool operator==(const Validator&, const Validator&) = default;
};

// {"peerid": base58 text, "wallet": SS58 text, "waiting": int64, "ip": text, "join_date": text}.
store::Document validator_document(const Validator& validator);
// Keys in any order, unknown keys skipped; `peerid` as text or binary bytes, `waiting` as a 32-
// or 64-bit integer. Errors: "duplicate field `x`", "missing field `x`", "invalid type: ...".
Result<Validator> read_validator_bson(const store::Document& document);

// {"peerid": the peer id's base58 text}: the filter of both collections and the outnodes document.
store::Document peerid_document(const chain::PeerId& peer_id);

// The VSync's fields as a Validator (a missing waiting count is 0); `msg` is not kept.
Validator validator_from_vsync(const wire::VSync& record);

// Both lookups always run; a known or removed validator is left as it is. A lookup that fails
// counts as not found. Inserts the validator and emits "status" "<peer id> joined", or gives
// kInsertValidatorFailed.
Status insert_synced_validators(const wire::VSync& record, const store::Database& database,
                                EventSink& events, LogSink& log);

}  // namespace qv::consensus
