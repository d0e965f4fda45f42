// The leader state's two operations: announce_leader records a new leader, tells the front end,
// gives this node the turn or takes it away, and starts the leader's window or marks it pending;
// start_leader_window gives the current leader 60 to 119 seconds (from the seed text, the newest
// block's hash) from now.
//
// Synchronous; run on the node task, which owns the LeaderState and the Turn; never fail.
#pragma once

#include <string_view>

#include "chain/records.h"
#include "consensus/node_state.h"
#include "consensus/turn.h"
#include "consensus/world.h"

namespace qv::consensus {

// "leader" event first, then the turn events; this node as leader only marks the window pending.
void announce_leader(LeaderState& leader_state, const chain::PeerId& leader,
                     const chain::PeerId& own_peer_id, std::string_view seed_text,
                     bool start_window, Turn& turn, World& world);

// Logs "leader add time: N" and "leader time out: <ISO deadline>===>", emits "counter" N and
// "status" "Leader time start".
void start_leader_window(LeaderState& leader_state, std::string_view seed_text, World& world);

}  // namespace qv::consensus
