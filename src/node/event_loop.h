// The running node: reads the relay in use, makes the node state of this run, then takes the
// swarm's events one at a time and hands each to its step (connection events, gossip messages,
// requests and answers of "/qz/1.0"). It returns only when a step gives up, with the reason in
// `exit_reason`, reported as the loop's table of causes says (log line, "status" and "error"
// events, the relay's disconnection).
//
// Runs on the node task's thread; each step runs to its end, with all its waits, before the next
// event is taken, while the swarm's network work goes on in its own threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/events.h"
#include "common/log.h"
#include "common/result.h"
#include "consensus/world.h"
#include "node/node_network.h"
#include "node/swarm_setup.h"
#include "store/database.h"

namespace qv::node {

inline constexpr std::string_view kRelayQueryProblem =
    "Qurying relay problem! please check your mongodb.";
inline constexpr std::string_view kNoRelayInUse =
    "There is no any relays in relay collection of database!";
inline constexpr std::string_view kHandshakeFailed = "Handshake failed";
inline constexpr std::string_view kDamagedRelayRecord = "The relay in use is stored damaged";

// What the node task lends the loop besides the swarm and who the node is.
struct EventLoopWorld {
  store::Database database;
  EventSink& events;
  LogSink& log;
  consensus::Clock& clock;
  consensus::RandomSource& random;
  // The joining node's snapshot download and restore.
  std::function<Status()> sync_snapshot;
  // When set (the watch behind `events`), the loop ends once a step in which an emission was
  // refused is done, with the shell's text as the exit reason and nothing more reported.
  const EmissionWatch* emissions = nullptr;
  // How long the relay in use has from the start of the loop to connect: when its dial has
  // neither connected nor failed by then, it counts as failed. None: no limit.
  std::optional<std::chrono::milliseconds> relay_dial_timeout = std::nullopt;
};

// Waits for the swarm's next event until `deadline` (time_point::max(): without limit); nothing
// when the deadline came first.
using NextEventUntil =
    std::function<std::optional<NodeSwarmEvent>(std::chrono::steady_clock::time_point deadline)>;

// `next_event` gives the swarm's next event; `network` is the same swarm.
void run_event_loop(const NextEventUntil& next_event, NodeNetwork& network, EventLoopWorld& world,
                    const consensus::NodeIdentity& identity, std::string& exit_reason);
// The same with a source that waits for its next event without limit.
void run_event_loop(const std::function<NodeSwarmEvent()>& next_event, NodeNetwork& network,
                    EventLoopWorld& world, const consensus::NodeIdentity& identity,
                    std::string& exit_reason);

}  // namespace qv::node
