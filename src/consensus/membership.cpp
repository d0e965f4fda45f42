// Validators leaving and joining, relays announcing themselves.
#include "consensus/membership.h"

#include "consensus/documents.h"
#include "consensus/relay_upkeep.h"
#include "consensus/synced_validators.h"
#include "wire/relay_records.h"

namespace qv::consensus {

Status handle_outnode(const wire::Outnode& message, World& world) {
  const std::string peer = message.peerid.to_text();
  world.log.write_log("outnode: " + peer);
  const store::Document filter = peerid_document(message.peerid);
  if (!world.database.collection(kValidatorsCollection).delete_one(filter).ok()) return {};
  emit_text(world, "status", peer + " left");
  if (world.database.collection(kOutnodesCollection).insert_one(filter).ok()) {
    world.log.write_log("Inserted " + peer + " to outnodes collection");
  } else {
    world.log.write_log("Failed to insert " + peer + " to outnodes collection");
  }
  return {};
}

Status handle_sync_message(const wire::VSync& message, World& world) {
  return insert_synced_validators(message, world.database, world.events, world.log);
}

Status handle_relay_sync(const wire::RelaySync& message, World& world) {
  const chain::Relay relay{message.peerid, message.wallet, message.p2p};
  const store::Collection relays = world.database.collection(kKnownRelaysCollection);
  Result<std::optional<store::Document>> existing =
      relays.find_one(text_filter("wallet", message.wallet));
  if (!existing.ok()) return Error{"Error checking for existing relay"};
  if (*existing) {
    world.log.write_log("Relay already exists in relays collection: " + message.peerid.to_text());
    return {};
  }
  if (!relays.insert_one(to_store(wire::relay_to_document(relay))).ok()) {
    return Error{"Failed to insert relay to relays collection"};
  }
  world.log.write_log("Inserted relay to relays collection: " + message.p2p);
  emit_text(world, "status", "New relay discovered: " + message.peerid.to_text());
  return count_relays(world);
}

}  // namespace qv::consensus
