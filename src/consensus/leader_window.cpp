// Leader announcements and the timing of a leader's window.
#include "consensus/leader_window.h"

#include <chrono>
#include <string>

#include "consensus/deadline_text.h"
#include "consensus/window_rules.h"

namespace qv::consensus {

// When `leader` is this node, `start_window` and `seed_text` go unused. The window is only marked
// pending, and block_making_trigger makes the block while the turn is held.
void announce_leader(LeaderState& leader_state, const chain::PeerId& leader,
                     const chain::PeerId& own_peer_id, std::string_view seed_text,
                     bool start_window, Turn& turn, World& world) {
  leader_state.current_leader = leader;
  emit_text(world, "leader", leader.to_text());
  // The early return keeps not_your_turn from undoing the turn that your_turn just gave.
  if (leader == own_peer_id) {
    your_turn(turn, world.events, world.log);
    leader_state.window_pending = true;
    return;
  }
  not_your_turn(turn, std::nullopt, world.events, world.log);
  // A window that is left pending is started later by block_making_trigger, from the newest stored
  // block's hash, once two transactions wait.
  if (start_window) {
    start_leader_window(leader_state, seed_text, world);
  } else {
    leader_state.window_pending = true;
  }
}

void start_leader_window(LeaderState& leader_state, std::string_view seed_text, World& world) {
  // The pending flag is cleared first, so block_making_trigger's deadline test applies from now on
  // and the window is not started twice.
  leader_state.window_pending = false;
  const std::uint64_t secs = leader_window_secs(seed_text);
  leader_state.window_secs = secs;
  // For example, 75 seconds from the seed puts the deadline 75 seconds after now. Once the clock
  // passes it, block_making_trigger removes the leader and holds a new election.
  leader_state.deadline = world.clock.now() + std::chrono::seconds{static_cast<std::int64_t>(secs)};
  world.log.write_log("leader add time: " + std::to_string(secs));
  world.log.write_log("leader time out: " + iso_time_text(leader_state.deadline) + "===>");
  emit_event(world, "counter", std::to_string(secs));
  emit_text(world, "status", "Leader time start");
}

}  // namespace qv::consensus
