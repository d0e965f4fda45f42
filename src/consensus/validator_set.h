// The two changes of the validator set during normal running: after each stored block its maker's
// waiting count becomes the block's number (so the validator that led longest ago has the
// smallest count), and a failed leader is moved from `validators` to `outnodes`.
//
// The document forms are Validator's (synced_validators.h). Runs on the node task; database
// errors are fixed texts or, for move_to_outnodes, dropped. `outnodes` is bounded
// (NodeState::bounds) because gossip grows it; the bound holds back only the record of a removal,
// never the removal itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/records.h"
#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/world.h"

namespace qv::consensus {

inline constexpr std::string_view kUpdateWaitingFailed = "Failed to update validator waiting";

// Sets `waiting` (a 64-bit integer) of the first validator with that peer id. No match is success.
Status set_validator_waiting(const store::Database& database, const chain::PeerId& peer_id,
                             std::int64_t waiting);

// Deletes one document of the peer from `validators`, records {"peerid": text} in `outnodes`
// whatever the delete did (unless `outnodes` is at its bound), and emits "status"
// "<peer id> left" when the delete succeeded. Nothing at all without a peer id. Never fails.
void move_to_outnodes(const std::optional<chain::PeerId>& peer_id, World& world, NodeState& state);

}  // namespace qv::consensus
