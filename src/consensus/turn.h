// Turn-taking: whether this node is the leader that makes the next block (`Turn`), the two
// operations that give and take the turn and show it to the user, and `syncing_completed`, which
// sends the node's own validator record to its relay once the node holds the chain.
//
// Callers: the leader announcement, the joining and the answer step, the gossip handler. All run
// on the node task, one at a time; nothing here locks, blocks or fails towards the caller (an
// event the sink refuses is logged, a request is only queued).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/records.h"
#include "common/events.h"
#include "common/log.h"

namespace qv::consensus {

struct Turn {
  bool shift = false;                    // this node makes the next block
  std::optional<std::uint64_t> waiting;  // the node's place in the waiting order, for the user

  friend bool operator==(const Turn&, const Turn&) = default;
};

// "Turn { shift: false, waiting: None }" / "Turn { shift: true, waiting: Some(3) }".
std::string turn_debug_text(const Turn& turn);

// Queues a request of the request/response protocol; the answer, if any, arrives later as a swarm
// event. The node's swarm implements it; tests record the requests.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  virtual void send_request(const chain::PeerId& peer, std::string request_json) = 0;
};

// Emits one event whose payload is a JSON string. A refusal is the sink's to report (the node
// task's EmissionWatch, events.h); the caller goes on. `log` is not written.
void emit_text_event(EventSink& events, LogSink& log, std::string_view name, std::string_view text);

// shift = true; events "patience" "0", "turn" "true", "status" "Is Your turn!".
void your_turn(Turn& turn, EventSink& events, LogSink& log);
// shift = false, waiting = the number; events "patience" (the number, or "Waiting for first
// turn"), "turn" "false", "status" "Not Your turn!".
void not_your_turn(Turn& turn, std::optional<std::uint64_t> waiting, EventSink& events,
                   LogSink& log);
// Clears the flag first, then queues the SyncMessage request with the node's VSync (empty msg, ip
// and join_date, no waiting) to the relay and emits "status" "Syncing Completed".
void syncing_completed(bool& sync_announcement_pending, EventSink& events, LogSink& log,
                       const chain::PeerId& local_peer_id, const chain::PeerId& relay_peer_id,
                       const chain::WalletKey& wallet, RequestSender& requests);

}  // namespace qv::consensus
