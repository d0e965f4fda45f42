// Leader election: the validators with the smallest waiting count are the candidates, and among
// several the one with the smallest SHA-256 of (newest block hash text + peer id text) wins, so
// every node holding the same validator set and newest block picks the same leader. With no
// usable waiting count the node chooses itself. The winner is announced (leader_window.h).
//
// choose_leader runs on the node task; it changes nothing in the database. Its error texts go to
// the caller, which reports them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/records.h"
#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/turn.h"
#include "consensus/world.h"

namespace qv::consensus {

// 64 lower-case hex digits of SHA-256 over the seed text's bytes followed by the peer id text.
std::string election_key(std::string_view seed_text, const chain::PeerId& candidate);

// The candidates ordered by their election keys, smallest first; equal keys keep their order.
std::vector<chain::PeerId> election_order(std::string_view seed_text,
                                          const std::vector<chain::PeerId>& candidates);

// The chosen leader, announced with `start_window`; or "Failed to execute aggregation pipeline",
// "Failed to read aggregation result", "Error querying validators with minimum waiting for leader
// selection", "No leader could be chosen", or the text of get_last_block.
Result<chain::PeerId> choose_leader(World& world, LeaderState& leader_state,
                                    const chain::PeerId& own_peer_id, Turn& turn,
                                    bool start_window);

}  // namespace qv::consensus
