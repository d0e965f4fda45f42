// Waiting counts and the removal of failed leaders.
#include "consensus/validator_set.h"

#include "consensus/membership.h"
#include "consensus/synced_validators.h"

namespace qv::consensus {

Status set_validator_waiting(const store::Database& database, const chain::PeerId& peer_id,
                             std::int64_t waiting) {
  store::Document update;
  bson_t set;
  bson_append_document_begin(update.mutable_bson(), "$set", -1, &set);
  bson_append_int64(&set, "waiting", -1, waiting);
  bson_append_document_end(update.mutable_bson(), &set);
  if (!database.collection(kValidatorsCollection)
           .update_one(peerid_document(peer_id), update)
           .ok()) {
    return Error{std::string(kUpdateWaitingFailed)};
  }
  return {};
}

void move_to_outnodes(const std::optional<chain::PeerId>& peer_id, World& world, NodeState& state) {
  if (!peer_id) return;
  const store::Document filter = peerid_document(*peer_id);
  const bool deleted = world.database.collection(kValidatorsCollection).delete_one(filter).ok();
  // The removal is recorded even when the delete failed: the peer must not come back. Beyond the
  // bound only this record is given up; the validator has left the set all the same, as it has
  // on the other nodes, so that the elections here still match theirs.
  if (has_room_for_gossip(kOutnodesCollection, state.bounds.outnodes, state.overflow.outnodes,
                          world)) {
    (void)world.database.collection(kOutnodesCollection).insert_one(filter);
  }
  if (deleted) emit_text(world, "status", peer_id->to_text() + " left");
}

}  // namespace qv::consensus
