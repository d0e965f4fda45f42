// The fresh node state of one event-loop run.
#include "consensus/node_state.h"

#include <utility>

namespace qv::consensus {

NodeState make_node_state(chain::Relay connected_relay, std::chrono::system_clock::time_point now) {
  NodeState state;
  state.connected_relay = std::move(connected_relay);
  state.leader.deadline = now;
  return state;
}

}  // namespace qv::consensus
