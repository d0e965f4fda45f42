// Turn-taking and the node's synchronisation announcement.
#include "consensus/turn.h"

#include "chain/json_writer.h"
#include "wire/messages.h"

namespace qv::consensus {

// Formats like the header's examples, with waiting shown as Some(n) or None.
std::string turn_debug_text(const Turn& turn) {
  std::string text = "Turn { shift: ";
  text += turn.shift ? "true" : "false";
  text += ", waiting: ";
  if (turn.waiting) {
    text += "Some(" + std::to_string(*turn.waiting) + ")";
  } else {
    text += "None";
  }
  text += " }";
  return text;
}

void emit_text_event(EventSink& events, LogSink& /*log*/, std::string_view name,
                     std::string_view text) {
  // The payload is the text encoded as a JSON string. Two extra bytes are reserved for the quotes,
  // escapes may grow it further, and the emit result is discarded.
  std::string payload;
  payload.reserve(text.size() + 2);
  chain::append_json_string(text, payload);
  (void)events.emit(name, std::move(payload));
}

void your_turn(Turn& turn, EventSink& events, LogSink& log) {
  // Events follow in the order patience, turn, status.
  turn.shift = true;
  emit_text_event(events, log, "patience", "0");
  emit_text_event(events, log, "turn", "true");
  emit_text_event(events, log, "status", "Is Your turn!");
}

void not_your_turn(Turn& turn, std::optional<std::uint64_t> waiting, EventSink& events,
                   LogSink& log) {
  turn.shift = false;
  turn.waiting = waiting;
  // With waiting 3 the patience payload is "3". With none it is the waiting-for-first-turn text,
  // and turn.waiting also becomes nullopt.
  emit_text_event(events, log, "patience",
                  waiting ? std::to_string(*waiting) : std::string("Waiting for first turn"));
  emit_text_event(events, log, "turn", "false");
  emit_text_event(events, log, "status", "Not Your turn!");
}

void syncing_completed(bool& sync_announcement_pending, EventSink& events, LogSink& log,
                       const chain::PeerId& local_peer_id, const chain::PeerId& relay_peer_id,
                       const chain::WalletKey& wallet, RequestSender& requests) {
  // The pending flag is cleared before the request is queued and before the event is emitted.
  sync_announcement_pending = false;
  // The announcement carries only the peer id and wallet; on the receiving side
  // validator_from_vsync turns the absent waiting into 0.
  wire::VSync own{.peerid = local_peer_id,
                  .msg = "",
                  .wallet = wallet,
                  .waiting = std::nullopt,
                  .ip = "",
                  .join_date = ""};
  requests.send_request(relay_peer_id,
                        wire::write_node_request_json(wire::NodeRequest{std::move(own)}));
  emit_text_event(events, log, "status", "Syncing Completed");
}

}  // namespace qv::consensus
