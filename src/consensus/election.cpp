// Choosing the next leader from the validator set.
#include "consensus/election.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "chain/crypto.h"
#include "consensus/leader_window.h"
#include "consensus/synced_validators.h"
#include "store/chain_database.h"

namespace qv::consensus {
namespace {

// Builds {$group: {_id: null, minWaiting: {$min: "$waiting"}}}: every validator falls into one
// group holding the smallest `waiting`. Each begin must be closed by its end in reverse order,
// inner document first, or the stage bytes are incomplete.
store::Document min_waiting_stage() {
  store::Document stage;
  bson_t group;
  bson_t min;
  bson_append_document_begin(stage.mutable_bson(), "$group", -1, &group);
  bson_append_null(&group, "_id", -1);
  bson_append_document_begin(&group, "minWaiting", -1, &min);
  bson_append_utf8(&min, "$min", -1, "$waiting", -1);
  bson_append_document_end(&group, &min);
  bson_append_document_end(stage.mutable_bson(), &group);
  return stage;
}

// The smallest waiting count: none for an empty set or a value that is not a 64-bit integer.
// Errors are the fixed texts of the aggregation.
Result<std::optional<std::int64_t>> smallest_waiting(World& world) {
  Result<store::Cursor> cursor =
      world.database.collection(kValidatorsCollection).aggregate({min_waiting_stage()});
  if (!cursor.ok()) return Error{"Failed to execute aggregation pipeline"};
  Result<std::optional<store::Document>> first = cursor->next();
  if (!first.ok()) return Error{"Failed to read aggregation result"};
  // No result document means the collection had no validators to group.
  if (!*first) return std::optional<std::int64_t>{};
  bson_iter_t field;
  // Only a 64-bit integer counts; a `waiting` stored as another type yields none, and
  // choose_leader then picks this node.
  if (bson_iter_init_find(&field, (*first)->bson(), "minWaiting") &&
      BSON_ITER_HOLDS_INT64(&field)) {
    return std::optional<std::int64_t>{bson_iter_int64(&field)};
  }
  world.log.write_log("Warning: Could not get valid minWaiting value from aggregation");
  return std::optional<std::int64_t>{};
}

Result<std::vector<chain::PeerId>> candidates_with(World& world, std::int64_t waiting) {
  store::Document filter;
  bson_append_int64(filter.mutable_bson(), "waiting", -1, waiting);
  Result<store::Cursor> cursor = world.database.collection(kValidatorsCollection).find(filter);
  if (!cursor.ok()) {
    return Error{"Error querying validators with minimum waiting for leader selection"};
  }
  std::vector<chain::PeerId> candidates;
  while (true) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) break;  // a failing cursor ends the list where it stands
    Result<Validator> validator = read_validator_bson(**next);
    // Documents that do not read as a validator are skipped, so the list can be shorter than the
    // matches.
    if (validator.ok()) candidates.push_back(std::move(validator->peerid));
  }
  return candidates;
}

}  // namespace

// The seed text comes first, then the peer id text: seed "ab" with id text "Qm1" hashes the bytes
// of "abQm1".
std::string election_key(std::string_view seed_text, const chain::PeerId& candidate) {
  std::string material(seed_text);
  material += candidate.to_text();
  return chain::sha256_hex(material);
}

std::vector<chain::PeerId> election_order(std::string_view seed_text,
                                          const std::vector<chain::PeerId>& candidates) {
  std::vector<std::pair<std::string, chain::PeerId>> keyed;
  keyed.reserve(candidates.size());
  for (const chain::PeerId& candidate : candidates) {
    keyed.emplace_back(election_key(seed_text, candidate), candidate);
  }
  // All keys are 64 lower-case hex digits, so text order equals the numeric order of the digests.
  // Equal keys arise only from the same peer listed twice.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<chain::PeerId> ordered;
  ordered.reserve(keyed.size());
  // `keyed` is local, so each peer id is moved out rather than copied.
  for (auto& [key, peer_id] : keyed) ordered.push_back(std::move(peer_id));
  return ordered;
}

Result<chain::PeerId> choose_leader(World& world, LeaderState& leader_state,
                                    const chain::PeerId& own_peer_id, Turn& turn,
                                    bool start_window) {
  emit_text(world, "status", "Choosing leader...");
  Result<std::optional<chain::Block>> newest = store::get_last_block(world.database);
  // A failed read of the newest block returns its text unchanged, before any announcement.
  if (!newest.ok()) return newest.take_error();
  // Before the first block there is no hash to order by; the empty seed still orders every
  // candidate the same way on this node, and the first block gives all nodes the same seed.
  const std::string seed = *newest ? (*newest)->header.hash : std::string();

  Result<std::optional<std::int64_t>> smallest = smallest_waiting(world);
  if (!smallest.ok()) return smallest.take_error();
  // Empty validator set or unusable minimum: the node announces itself without looking up
  // candidates.
  if (!*smallest) {
    announce_leader(leader_state, own_peer_id, own_peer_id, seed, start_window, turn, world);
    return own_peer_id;
  }
  const std::int64_t waiting = **smallest;
  Result<std::vector<chain::PeerId>> candidates = candidates_with(world, waiting);
  if (!candidates.ok()) return candidates.take_error();
  // A minimum existed, yet the list can still be empty when the cursor fails at once or no
  // matching document reads as a validator.
  if (candidates->empty()) {
    emit_text(world, "status", "No eligible validators found for leader selection");
    return Error{"No leader could be chosen"};
  }
  chain::PeerId chosen;
  // One candidate needs no hashing; election_order would return the same peer.
  if (candidates->size() == 1) {
    chosen = candidates->front();
    world.log.write_log("Single eligible validator found as leader: " + chosen.to_text() +
                        " with waiting number: " + std::to_string(waiting));
  } else {
    world.log.write_log("Multiple eligible validators found, using deterministic selection");
    // front() is the candidate with the smallest election key.
    chosen = election_order(seed, *candidates).front();
    world.log.write_log("Selected leader with PeerId: " + chosen.to_text() +
                        " and waiting number: " + std::to_string(waiting));
  }
  // The announcement uses the same seed as the ordering, so the leader state records the hash the
  // choice was made from.
  announce_leader(leader_state, chosen, own_peer_id, seed, start_window, turn, world);
  return chosen;
}

}  // namespace qv::consensus
