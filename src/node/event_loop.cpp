// The event loop; see event_loop.h.
#include "node/event_loop.h"

#include <optional>
#include <span>
#include <variant>

#include "chain/bson_reader.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/gossip_handler.h"
#include "consensus/node_state.h"
#include "node/connection_events.h"
#include "node/loop_stop.h"
#include "node/node_context.h"
#include "node/requests.h"
#include "node/swarm_network.h"
#include "store/chain_database.h"
#include "wire/envelopes.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

// Combines several lambdas into one visitor, so a single std::visit call can pick a handler by the
// event's alternative type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// This deduction guide lets Overloaded{...} take its base classes from the lambdas' own types,
// which cannot be named.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A reason to end on, reported as `error_event` and `disconnect_relay` say, with no log line.
LoopStop ending(std::string reason, bool error_event = false, bool disconnect_relay = false) {
  LoopStop stop;
  stop.reason = std::move(reason);
  stop.error_event = error_event;
  stop.disconnect_relay = disconnect_relay;
  return stop;
}

// Overwrites exit_reason with the stop's reason, then reports only what the stop asks for. A
// disconnection is skipped while the connected relay has no peer id, since there is nothing to
// disconnect.
void report(const LoopStop& stop, NodeContext& context, std::string& exit_reason) {
  exit_reason.clear();
  exit_reason += stop.reason;
  consensus::World& world = context.world;
  if (stop.log_line) world.log.write_log(*stop.log_line);
  if (stop.status_event) consensus::emit_text(world, "status", *stop.status_event);
  if (stop.error_event) consensus::emit_text(world, "error", stop.reason);
  if (stop.disconnect_relay && context.state.connected_relay.peerid) {
    context.network.disconnect(*context.state.connected_relay.peerid);
  }
}

// A gossip message the node could not handle ends the loop. kFirstBlockNotMatch ends it quietly,
// with only the reason. Any other failure also writes the reason as a log line, emits it as an
// "error" event and disconnects the relay.
std::optional<LoopStop> gossip_step(std::span<const std::uint8_t> payload, NodeContext& context) {
  Status handled =
      consensus::handle_gossip_message(payload, context.world, context.identity, context.state);
  if (handled.ok()) return std::nullopt;
  if (handled.error() == consensus::kFirstBlockNotMatch) return ending(handled.error());
  LoopStop stop = ending(handled.error(), true, true);
  stop.log_line = handled.error();
  return stop;
}

std::optional<LoopStop> request_step(std::span<const std::uint8_t> envelope, NodeContext& context) {
  // An envelope that does not decode never reaches the node, as with the protocol's own codec.
  Result<std::string> request = wire::read_request_envelope_cbor(envelope);
  if (!request.ok()) return std::nullopt;
  Status handled = handle_request(*request, context);
  if (handled.ok()) return std::nullopt;
  // A request that decoded but failed ends the loop with just its reason: no log line, no event
  // and no disconnection.
  return ending(handled.error());
}

std::optional<LoopStop> answer_step(std::span<const std::uint8_t> envelope, NodeContext& context) {
  Result<std::string> answer = wire::read_response_envelope_cbor(envelope);
  // An answer envelope that does not decode is dropped, and the loop goes on.
  if (!answer.ok()) return std::nullopt;
  Status handled = handle_answer(*answer, context);
  if (!handled.ok()) {
    // A failed handshake disconnects the relay without an "error" event. Every other failed answer
    // emits one and also disconnects.
    if (handled.error() == kHandshakeFailed) {
      return ending(handled.error(), false, true);
    }
    return ending(handled.error(), true, true);
  }
  // After each answer that was handled, the whole current mempool is emitted as a "mempool" event.
  consensus::emit_event(context.world, "mempool", consensus::mempool_json(context.state.mempool));
  return std::nullopt;
}

// Hands a step the event's peer; a peer id with no chain form can be no relay of ours.
template <typename Step>
std::optional<LoopStop> with_peer(const p2p::PeerId& peer, Step&& step) {
  Result<chain::PeerId> converted = to_chain_peer_id(peer);
  // When the peer id has no chain form, the step is never called and the event counts as handled.
  if (!converted.ok()) return std::nullopt;
  return step(*converted);
}

// Each event yields either a stop or nothing. Incoming-connection failures, new listen addresses,
// pings, and gossip or request-response events other than received messages, inbound requests and
// responses all yield nothing, so the loop simply takes the next event.
std::optional<LoopStop> dispatch(const NodeSwarmEvent& event, NodeContext& context) {
  return std::visit(
      Overloaded{
          [&](const p2p::ConnectionEstablished& e) {
            return with_peer(e.peer, [&](const chain::PeerId& peer) {
              return on_connection_established(peer, e.outbound, context);
            });
          },
          [&](const p2p::ConnectionClosed& e) {
            return with_peer(e.peer, [&](const chain::PeerId& peer) {
              return on_connection_closed(peer, context);
            });
          },
          [&](const p2p::DialFailure& e) -> std::optional<LoopStop> {
            // Unlike the other connection events, a dial failure reaches its step even with no
            // peer or an unconvertible one. The step then gets an empty peer along with the
            // address text.
            std::optional<chain::PeerId> peer;
            if (e.peer) {
              if (Result<chain::PeerId> converted = to_chain_peer_id(*e.peer); converted.ok()) {
                peer = std::move(*converted);
              }
            }
            return on_dial_failure(peer, e.address.to_string(), context);
          },
          [&](const p2p::IncomingConnectionFailure&) -> std::optional<LoopStop> {
            return std::nullopt;
          },
          [&](const p2p::NewListenAddress&) -> std::optional<LoopStop> { return std::nullopt; },
          [&](const NodeBehaviourEvent& behaviour) {
            return std::visit(
                Overloaded{
                    [&](const GossipsubEvent& gossip) -> std::optional<LoopStop> {
                      const auto* message = std::get_if<p2p::GossipMessageReceived>(&gossip);
                      if (message == nullptr) return std::nullopt;
                      return gossip_step(message->data, context);
                    },
                    [&](const RequestResponseEvent& exchange) -> std::optional<LoopStop> {
                      if (const auto* request = std::get_if<p2p::InboundRequest>(&exchange)) {
                        return request_step(request->data, context);
                      }
                      if (const auto* answer = std::get_if<p2p::ResponseReceived>(&exchange)) {
                        return answer_step(answer->data, context);
                      }
                      return std::nullopt;
                    },
                    [&](const PingEvent&) -> std::optional<LoopStop> { return std::nullopt; },
                },
                behaviour);
          },
      },
      event);
}

}  // namespace

void run_event_loop(const std::function<NodeSwarmEvent()>& next_event, NodeNetwork& network,
                    EventLoopWorld& world, const consensus::NodeIdentity& identity,
                    std::string& exit_reason) {
  // The deadline is ignored and an event is always returned, so with this overload the relay's
  // dial never times out.
  run_event_loop(
      [&](std::chrono::steady_clock::time_point) -> std::optional<NodeSwarmEvent> {
        return next_event();
      },
      network, world, identity, exit_reason);
}

void run_event_loop(const NextEventUntil& next_event, NodeNetwork& network, EventLoopWorld& world,
                    const consensus::NodeIdentity& identity, std::string& exit_reason) {
  consensus::World consensus_world{world.database, network,      world.clock,
                                   world.random,   world.events, world.log};
  // Failures before the loop starts are always reported the same way: as the exit reason, a log
  // line and an "error" event.
  const auto stop_at_start = [&](std::string_view reason) {
    exit_reason.assign(reason);
    world.log.write_log(reason);
    consensus::emit_text(consensus_world, "error", reason);
  };
  Result<std::optional<store::Document>> found =
      world.database.collection(consensus::kRelaysInUseCollection).find_one(store::Document());
  // A failed query, a missing record and a damaged record each stop the run before any event is
  // taken, each with its own reason.
  if (!found.ok()) return stop_at_start(kRelayQueryProblem);
  if (!*found) return stop_at_start(kNoRelayInUse);
  Result<chain::Relay> relay = chain::read_relay_bson(*(*found)->bson());
  if (!relay.ok()) return stop_at_start(kDamagedRelayRecord);

  // The node state is built from the relay record and the clock's time at the start. The context
  // holds references to it, so every step shares this one state.
  consensus::NodeState state = consensus::make_node_state(std::move(*relay), world.clock.now());
  NodeContext context{consensus_world, network, identity, state, world.sync_snapshot};
  using SteadyClock = std::chrono::steady_clock;
  // The deadline is fixed once, at the start. For example, a 5000 ms timeout gives start plus 5 s
  // for every wait until the handshake request is sent, not 5 s per wait. With no timeout set, the
  // deadline is time_point::max(), which means no limit.
  const SteadyClock::time_point dial_deadline = world.relay_dial_timeout
                                                    ? SteadyClock::now() + *world.relay_dial_timeout
                                                    : SteadyClock::time_point::max();
  while (true) {
    // The relay's dial is waited for until the handshake has gone to it; after that, no limit.
    const std::optional<NodeSwarmEvent> event =
        next_event(state.sync_request_sent ? SteadyClock::time_point::max() : dial_deadline);
    std::optional<LoopStop> stop =
        event ? dispatch(*event, context) : on_relay_dial_timed_out(context);
    if (stop) {
      // The first stop a step returns is reported, and then the loop returns.
      report(*stop, context, exit_reason);
      return;
    }
    // Only after a step that did not stop is the watch asked about refused emissions. A refusal
    // replaces the exit reason with the shell's text and returns without reporting anything.
    if (world.emissions != nullptr) {
      if (std::optional<std::string> refused = world.emissions->refused()) {
        exit_reason = std::move(*refused);
        return;
      }
    }
  }
}

}  // namespace qv::node
