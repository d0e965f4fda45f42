// Validators leaving and joining, relays announcing themselves.
#include "consensus/membership.h"

#include <cstdint>
#include <string>

#include "consensus/documents.h"
#include "consensus/relay_upkeep.h"
#include "consensus/synced_validators.h"
#include "wire/relay_records.h"

namespace qv::consensus {

// An empty Document counts every document in the collection. For example, with bound 3 and a count
// of 3 the message is refused. A later count of 2 clears `overflowed`, so the next refusal is
// logged again.
bool has_room_for_gossip(std::string_view collection, std::size_t bound, bool& overflowed,
                         World& world) {
  Result<std::uint64_t> count = world.database.collection(collection).count(store::Document());
  if (!count.ok() || *count < bound) {
    // A failed count leaves `overflowed` as it was, so it neither arms nor clears the log-once
    // flag.
    if (count.ok()) overflowed = false;
    return true;
  }
  // Only the first refusal in a run of refusals is logged.
  if (!overflowed) {
    overflowed = true;
    world.log.write_log(std::string(kCollectionFull) + std::string(collection) + " (" +
                        std::to_string(*count) + "): gossip that adds to it is dropped");
  }
  return false;
}

// The validator is deleted by peer id before the bound is tested, so the set shrinks even when
// `outnodes` is full.
Status handle_outnode(const wire::Outnode& message, World& world, NodeState& state) {
  const std::string peer = message.peerid.to_text();
  world.log.write_log("outnode: " + peer);
  const store::Document filter = peerid_document(message.peerid);
  // A failed delete ends the message quietly: no "left" status is emitted and no outnodes record
  // is written.
  if (!world.database.collection(kValidatorsCollection).delete_one(filter).ok()) return {};
  emit_text(world, "status", peer + " left");
  // The bound holds back only the record: the validator leaves the set as on the other nodes,
  // or the leaders elected here would part from theirs.
  if (!has_room_for_gossip(kOutnodesCollection, state.bounds.outnodes, state.overflow.outnodes,
                           world)) {
    return {};
  }
  // A failed insert is only logged; the message still counts as handled.
  if (world.database.collection(kOutnodesCollection).insert_one(filter).ok()) {
    world.log.write_log("Inserted " + peer + " to outnodes collection");
  } else {
    world.log.write_log("Failed to insert " + peer + " to outnodes collection");
  }
  return {};
}

// The bound is tested before insert_synced_validators runs. When the count fails, the message goes
// through unchecked.
Status handle_sync_message(const wire::VSync& message, World& world, NodeState& state) {
  if (!has_room_for_gossip(kValidatorsCollection, state.bounds.validators,
                           state.overflow.validators, world)) {
    return {};
  }
  return insert_synced_validators(message, world.database, world.events, world.log);
}

// Known relays are matched by wallet, not by peer id. A new peer id with a known wallet is
// reported as already present and is not added.
Status handle_relay_sync(const wire::RelaySync& message, World& world, NodeState& state) {
  const chain::Relay relay{message.peerid, message.wallet, message.p2p};
  const store::Collection relays = world.database.collection(kKnownRelaysCollection);
  Result<std::optional<store::Document>> existing =
      relays.find_one(text_filter("wallet", message.wallet));
  // A failed lookup is returned as an error, unlike a refusal for the bound, which returns
  // success.
  if (!existing.ok()) return Error{"Error checking for existing relay"};
  if (*existing) {
    world.log.write_log("Relay already exists in relays collection: " + message.peerid.to_text());
    return {};
  }
  // Only a relay that would be added counts against the bound; a known one is reported above.
  if (!has_room_for_gossip(kKnownRelaysCollection, state.bounds.relays, state.overflow.relays,
                           world)) {
    return {};
  }
  if (!relays.insert_one(to_store(wire::relay_to_document(relay))).ok()) {
    return Error{"Failed to insert relay to relays collection"};
  }
  world.log.write_log("Inserted relay to relays collection: " + message.p2p);
  emit_text(world, "status", "New relay discovered: " + message.peerid.to_text());
  // The handler's result is count_relays' result, after the relay is already stored and announced.
  return count_relays(world);
}

}  // namespace qv::consensus
