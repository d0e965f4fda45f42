// Relay set upkeep: the node aims at connections to three relays. count_relays dials randomly
// drawn known relays (`relays`) until the relays in use (`relay`) would make three. It only starts
// the dials; the swarm reports new connections to the event loop, which records them.
//
// Callers: the event loop and the gossip handler (after a new relay is announced). Runs on the
// node task; fails only when a count or the find can't run.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "consensus/world.h"

namespace qv::consensus {

inline constexpr std::string_view kKnownRelaysCollection = "relays";
inline constexpr std::uint64_t kWantedRelays = 3;

// "Failed to count relays" or "Failed to find relays"; dial outcomes are logged, not failures.
Status count_relays(World& world);

}  // namespace qv::consensus
