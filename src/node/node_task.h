// The body of the front end's `start` command: the one long-lived task of a running node. It
// opens the local database, and on every pass empties it, builds a fresh swarm, checks that the
// internet is reachable, makes sure a relay is known and dials one, and runs the event loop; it
// starts over when the loop ends for one of the three restart reasons, and otherwise reports the
// reason and ends. Progress goes to the front end as "status" events, failures as "error"
// events, and the same texts to the log. A refused emission ends the task once the step that
// emitted is done: its text is printed on the standard output, nothing more is emitted or logged.
//
// Blocking: runs on the caller's thread until the task ends (the command then answers null). The
// swarm of each pass runs on a network thread of its own. The seed phrase stays with the task and
// is only lent to block making; it is never logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/log.h"
#include "node/relay_discovery.h"
#include "node/snapshot_sync.h"

namespace qv::node {

inline constexpr std::string_view kNoInternet =
    "Internet connection lost, please check your internet";
inline constexpr std::string_view kLogFileName = "quorvelane.log";

struct NodeTaskSettings {
  // The network's web service, "host" or "host:port", asked for the relay list over HTTPS.
  std::string web_service_host;
  // A well-known public host whose name resolving (with port 80) tells that the internet is there.
  std::string internet_check_host = "www.example.com";
  // Bounds on the web service's relay-list answer.
  RelayListLimits relay_list;
  // How long the dialled relay has to connect; a dial that has neither connected nor failed by
  // then counts as failed (a host that drops every packet never answers at all).
  std::chrono::milliseconds relay_dial_timeout{30'000};
  // The relay's snapshot endpoint, and bounds on what it sends for the snapshot of a joining node.
  SnapshotSettings snapshot;
};

void start_node(EventSink& events, LogSink& log, std::string_view seed_phrase,
                std::string_view public_text, const NodeTaskSettings& settings);

// The event-loop exit reasons on which the task starts over, compared byte for byte.
inline constexpr std::string_view kRestartReasons[] = {"first block is not match",
                                                       "Handshake failed", "dialing failed"};
bool is_restart_reason(std::string_view exit_reason);

}  // namespace qv::node
