// Everything one step of the running node works with: consensus' world (database, network, clock,
// random source, events, log), the same network with the node's own operations, who the node is,
// the node state of this event-loop run, and the snapshot download of a joining node.
//
// The event loop builds it once per run and lends it to each step; tests build it from recording
// fakes and a snapshot step of their own. One step at a time touches it (the node task).
#pragma once

#include <functional>

#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/world.h"
#include "node/node_network.h"

namespace qv::node {

struct NodeContext {
  consensus::World& world;
  NodeNetwork& network;  // the object behind world.network
  const consensus::NodeIdentity& identity;
  consensus::NodeState& state;
  // Fetches, extracts and restores the relay's chain snapshot into world.database; the node uses
  // sync_blockchain_snapshot (snapshot_sync.h).
  std::function<Status()> sync_snapshot;
};

}  // namespace qv::node
