// The event loop's dispatch and its table of causes: the start read of the relay in use, which
// events are ignored, and how each step's giving up is reported (log line, "status" and "error"
// events, the relay's disconnection). The swarm's events come from a script; the steps run on the
// real in-memory store.
#include "node/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "consensus/synced_validators.h"
#include "node/connection_events.h"
#include "node/requests.h"
#include "node/swarm_network.h"
#include "node_fixture.h"
#include "wire/envelopes.h"
#include "wire/messages.h"

namespace qv::node {
namespace {

using testing::json_text;
using testing::NodeFixture;
using testing::test_relay;

// Wraps an answer's JSON in the CBOR response envelope that the loop decodes from a relay's
// answer.
p2p::Bytes answer_envelope(std::string_view answer_json) {
  p2p::Bytes envelope;
  wire::write_response_envelope_cbor(answer_json, envelope);
  return envelope;
}

// Wraps a request's JSON in the CBOR request envelope, as an inbound request from the relay
// carries it.
p2p::Bytes request_envelope(std::string_view request_json) {
  p2p::Bytes envelope;
  wire::write_request_envelope_cbor(request_json, envelope);
  return envelope;
}

// Each test gets a fresh NodeFixture (in-memory store, recording sinks, scripted network) and a
// relay record built by `test_relay(7, 8)`. Scripted events name that relay's peer, so they look
// to the loop as if they come from the relay.
class EventLoop : public ::testing::Test {
 protected:
  // Converts the relay record's chain peer id into the p2p form that swarm events carry.
  EventLoop() { relay_peer = to_p2p_peer_id(*relay.peerid).value(); }

  NodeSwarmEvent behaviour(RequestResponseEvent event) {
    return NodeBehaviourEvent(std::move(event));
  }
  // An answer from the relay to request 1.
  NodeSwarmEvent answer(std::string_view json) {
    return behaviour(p2p::ResponseReceived{relay_peer, 1, answer_envelope(json)});
  }
  // The relay's connection closing. In the tests below, this ends the loop with `kConnectionLost`.
  NodeSwarmEvent relay_closed() { return p2p::ConnectionClosed{relay_peer, 1, 0, "closed"}; }

  // A gossip message on the "Validators" topic, with the relay's peer id in both peer fields.
  NodeSwarmEvent gossip(const wire::GossipMessage& message) {
    const std::string json = wire::write_gossip_message_json(message);
    return NodeBehaviourEvent(GossipsubEvent(p2p::GossipMessageReceived{
        relay_peer, relay_peer, "Validators", p2p::Bytes(json.begin(), json.end()), {}, {}}));
  }
  // A request from the relay, with request id 3, whose body is the node request's JSON in a
  // request envelope.
  NodeSwarmEvent request(const wire::NodeRequest& request) {
    return behaviour(p2p::InboundRequest{relay_peer, 3,
                                         request_envelope(wire::write_node_request_json(request))});
  }

  // Runs the loop over `script`; a script that runs out ends the loop by closing the relay.
  void run(std::deque<NodeSwarmEvent> script, EmissionWatch* emissions = nullptr) {
    // Reset on every run, so `taken` counts only the events this run pulled.
    taken = 0;
    const auto next = [&]() -> NodeSwarmEvent {
      ++taken;
      // An exhausted script records a failure but still hands out a closure, so a loop that asks
      // too much ends instead of hanging.
      if (script.empty()) {
        ADD_FAILURE() << "the loop asked for more events than the script holds";
        return relay_closed();
      }
      NodeSwarmEvent event = std::move(script.front());
      script.pop_front();
      return event;
    };
    // With an EmissionWatch, events go through the watch, which the world also receives. Without
    // one, they go straight to the fixture's recorder.
    EventSink& events = emissions ? static_cast<EventSink&>(*emissions) : node.events;
    EventLoopWorld world{node.database,           events,   node.log, node.clock, node.random,
                         [] { return Status{}; }, emissions};
    // Preset, so a loop that never writes a reason is visible in the result.
    exit_reason = "left over";
    run_event_loop(next, node.network, world, node.identity, exit_reason);
  }

  // Error payloads are JSON strings, so the text is compared in its `json_text` form.
  bool has_error_event(std::string_view text) const {
    for (const auto& event : node.events.named("error")) {
      if (event.payload == json_text(text)) return true;
    }
    return false;
  }

  NodeFixture node;
  chain::Relay relay = test_relay(7, 8);
  p2p::PeerId relay_peer;
  std::string exit_reason;
  int taken = 0;
};

TEST_F(EventLoop, WithoutARelayInUseItEndsBeforeTakingAnyEvent) {
  run({});
  EXPECT_EQ(exit_reason, kNoRelayInUse);
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(node.log.has(kNoRelayInUse));
  EXPECT_TRUE(has_error_event(kNoRelayInUse));

  // The second run reuses this fixture. Storing the relay and failing its `find_one` gives
  // `kRelayQueryProblem` instead, and that run also ends before pulling any event.
  node.use_relay(relay);
  node.faults->fail(store::Operation::find_one, "relay");
  run({});
  EXPECT_EQ(exit_reason, kRelayQueryProblem);
  EXPECT_TRUE(has_error_event(kRelayQueryProblem));
  EXPECT_EQ(taken, 0);
}

// All eight events are taken. None of the first five changes anything, and the relay's closing
// ends the loop with `kConnectionLost`. The plain answer leads to exactly one "mempool" event,
// whose payload "[]" is an empty list.
TEST_F(EventLoop, IgnoredEventsChangeNothingAndAPlainAnswerIsFollowedByTheMempool) {
  node.use_relay(relay);
  std::deque<NodeSwarmEvent> script;
  script.push_back(p2p::NewListenAddress{*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
  script.push_back(
      p2p::DialFailure{std::nullopt, *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/2"), "refused"});
  script.push_back(NodeBehaviourEvent(PingEvent{relay_peer, std::nullopt, "timeout"}));
  script.push_back(
      NodeBehaviourEvent(GossipsubEvent(p2p::GossipSubscription{relay_peer, "Validators", true})));
  script.push_back(behaviour(p2p::OutboundFailure{relay_peer, 1, "timed out", true}));
  script.push_back(answer(R"("welcome")"));
  // A request is never answered and one that does not decode is only logged.
  script.push_back(behaviour(p2p::InboundRequest{relay_peer, 2, request_envelope("not json")}));
  script.push_back(relay_closed());
  run(std::move(script));

  EXPECT_EQ(exit_reason, kConnectionLost);
  EXPECT_EQ(taken, 8);
  ASSERT_EQ(node.events.named("mempool").size(), 1u);
  EXPECT_EQ(node.events.named("mempool")[0].payload, "[]");
  EXPECT_TRUE(node.events.named("error").empty());
  EXPECT_TRUE(node.network.disconnected.empty());
  EXPECT_TRUE(node.log.has(kNoRelaysRemaining));
}

// Each answer ends the loop with its own reason and disconnects the relay. Only the refused
// duplicate IP raises an error event. Neither reason is logged, and no "mempool" follows.
TEST_F(EventLoop, AnswerStepFailuresEndTheLoopAsTheirCauseSays) {
  struct Case {
    std::string answer;
    std::string reason;
    bool error_event;
  };
  const Case cases[] = {
      {R"("duplicate ip!")", std::string(kSameIpRefused), true},
      {R"({"wallet":"w","first_node":"No","is_alone":true,"status":"error"})",
       std::string(kHandshakeFailed), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    (void)node.raw.drop();
    node.events.events.clear();
    node.network.disconnected.clear();
    node.use_relay(relay);
    // The script holds only the answer, so the loop must end on it. Asking for a second event
    // would add a failure.
    run({answer(c.answer)});
    EXPECT_EQ(exit_reason, c.reason);
    EXPECT_EQ(has_error_event(c.reason), c.error_event);
    EXPECT_FALSE(node.log.has(c.reason));
    ASSERT_EQ(node.network.disconnected.size(), 1u);
    EXPECT_EQ(node.network.disconnected[0], *relay.peerid);
    EXPECT_TRUE(node.events.named("mempool").empty());
  }
}

// A dial failure for the relay's own peer and address, with no relay left, ends with
// `kDialingFailedReason`. Both the log and the last "status" event carry "Dialing failed with:"
// followed by the peer id, and no error event is raised.
TEST_F(EventLoop, AFailedDialWithNoRelayLeftEndsWithTheDialText) {
  node.use_relay(relay);
  run({p2p::DialFailure{relay_peer, *p2p::Multiaddr::parse(relay.addr), "refused"}});
  EXPECT_EQ(exit_reason, kDialingFailedReason);
  const std::string dial_text = "Dialing failed with:" + relay.peerid->to_text();
  EXPECT_TRUE(node.log.has(dial_text));
  ASSERT_FALSE(node.events.named("status").empty());
  EXPECT_EQ(node.events.named("status").back().payload, json_text(dial_text));
  EXPECT_TRUE(node.events.named("error").empty());
}

// With a dial time-out, the loop waits for events with a deadline until the handshake has gone to
// the relay, and without one afterwards; a deadline that passes first fails the relay's dial.
TEST_F(EventLoop, TheRelayDialHasItsTimeUntilItConnects) {
  using SteadyClock = std::chrono::steady_clock;
  // When it doesn't connect, every wait times out. When it does, the first wait yields the
  // connection and the second yields the closing.
  for (const bool connects : {false, true}) {
    SCOPED_TRACE(connects);
    NodeFixture fresh;
    chain::Relay dialled = relay;
    dialled.peerid.reset();
    fresh.use_relay(dialled);
    std::vector<SteadyClock::time_point> deadlines;
    // Receives the deadline the loop waits with. Recording each one shows which waits were
    // bounded.
    const auto next = [&](SteadyClock::time_point deadline) -> std::optional<NodeSwarmEvent> {
      deadlines.push_back(deadline);
      if (!connects) return std::nullopt;
      if (deadlines.size() == 1) {
        return p2p::ConnectionEstablished{relay_peer, 1, *p2p::Multiaddr::parse(relay.addr), true};
      }
      return relay_closed();
    };
    EventLoopWorld world{fresh.database, fresh.events, fresh.log,
                         fresh.clock,    fresh.random, [] { return Status{}; }};
    // With a 30 s time-out, the first deadline must be at least 30 s after the start and finite.
    world.relay_dial_timeout = std::chrono::milliseconds(30'000);
    const SteadyClock::time_point started = SteadyClock::now();
    std::string reason;
    run_event_loop(next, fresh.network, world, fresh.identity, reason);

    ASSERT_FALSE(deadlines.empty());
    EXPECT_GE(deadlines[0], started + std::chrono::seconds(30));
    EXPECT_LT(deadlines[0], SteadyClock::time_point::max());
    if (connects) {
      ASSERT_EQ(deadlines.size(), 2u);
      // After the connection, the next wait has no deadline, shown by `time_point::max()`.
      EXPECT_EQ(deadlines[1], SteadyClock::time_point::max());
      EXPECT_EQ(reason, kConnectionLost);
    } else {
      EXPECT_EQ(deadlines.size(), 1u);
      EXPECT_EQ(reason, kDialingFailedReason);
      const std::string dial_text = "Dialing failed with:" + relay.peerid->to_text();
      EXPECT_TRUE(fresh.log.has(dial_text));
      EXPECT_EQ(fresh.event_texts("status").back(), json_text(dial_text));
      // A relay that never connected is never announced in a "relay" event.
      EXPECT_TRUE(fresh.all("relay").empty());
    }
  }
}

// Once the dial's time is up, a relay record that can't be deleted ends the loop with the text
// its failed delete is logged with, rather than failing the dial again on every turn; a count
// that fails as well counts as no relay left, as always.
TEST_F(EventLoop, AFailedCleanUpAfterTheDialDeadlineEndsTheLoop) {
  using SteadyClock = std::chrono::steady_clock;
  // The text a failed delete is logged with, which is also the exit reason expected when only the
  // delete fails.
  const std::string delete_failed =
      std::string(kRemovingRelayFailed) + std::string(store::kInjectedFaultText);
  struct Case {
    std::string name;
    bool count_fails;
    std::string reason;
  };
  const Case cases[] = {
      {"the delete fails", false, delete_failed},
      {"the delete and the count fail", true, std::string(kDialingFailedReason)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture fresh;
    chain::Relay dialled = relay;
    dialled.peerid.reset();
    fresh.use_relay(dialled);
    fresh.faults->fail(store::Operation::delete_one, "relay");
    if (c.count_fails) fresh.faults->fail(store::Operation::count, "relay");
    int asked = 0;
    // The deadline has always passed. Should the loop keep going, the store heals after a few
    // turns so that the loop can end.
    const auto next = [&](SteadyClock::time_point) -> std::optional<NodeSwarmEvent> {
      // On the fifth ask the faults are cleared, so a loop that kept retrying would still end.
      // `asked == 1` shows that it stopped after the first expired wait.
      if (++asked == 5) fresh.faults->clear();
      return std::nullopt;
    };
    EventLoopWorld world{fresh.database, fresh.events, fresh.log,
                         fresh.clock,    fresh.random, [] { return Status{}; }};
    // A zero time-out means the dial's time is up at the first wait.
    world.relay_dial_timeout = std::chrono::milliseconds(0);
    std::string reason;
    run_event_loop(next, fresh.network, world, fresh.identity, reason);

    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(asked, 1);
    // The failed delete is logged exactly once, which shows it was not retried.
    EXPECT_EQ(std::count(fresh.log.lines.begin(), fresh.log.lines.end(), delete_failed), 1);
    EXPECT_LE(fresh.log.lines.size(), 3u);
  }
}

// A gossip announcing another relay makes the loop check the "relays" collection. A `find_one`
// fault there fails the step with "Error checking for existing relay". That text is logged, raised
// as an error event and used as the exit reason, and the relay is disconnected.
TEST_F(EventLoop, AGossipStepThatFailsIsLoggedReportedAndDropsTheRelay) {
  node.use_relay(relay);
  node.faults->fail(store::Operation::find_one, "relays");
  const wire::RelaySync announced{consensus::testing::test_peer_id(9), "w", "/ip4/127.0.0.9/tcp/1"};
  run({gossip(announced)});
  const std::string reason = "Error checking for existing relay";
  EXPECT_EQ(exit_reason, reason);
  EXPECT_TRUE(node.log.has(reason));
  EXPECT_TRUE(has_error_event(reason));
  ASSERT_EQ(node.network.disconnected.size(), 1u);
  EXPECT_EQ(node.network.disconnected[0], *relay.peerid);
}

// A VSync request whose validator insert fails ends the loop with `kInsertValidatorFailed` only.
// Unlike a failed gossip step, nothing is logged, no error event is raised and the relay stays
// connected.
TEST_F(EventLoop, ARequestStepThatFailsEndsTheLoopWithItsTextAlone) {
  node.use_relay(relay);
  node.faults->fail(store::Operation::insert_one, "validators");
  const wire::VSync record{.peerid = consensus::testing::test_peer_id(9),
                           .msg = "",
                           .wallet = node.wallet.key,
                           .waiting = std::nullopt,
                           .ip = "",
                           .join_date = ""};
  run({request(wire::NodeRequest{record})});
  EXPECT_EQ(exit_reason, consensus::kInsertValidatorFailed);
  EXPECT_FALSE(node.log.has(consensus::kInsertValidatorFailed));
  EXPECT_TRUE(node.events.named("error").empty());
  EXPECT_TRUE(node.network.disconnected.empty());
}

TEST_F(EventLoop, ARefusedEmissionEndsTheLoopOnceItsStepIsDone) {
  // Counts each emission and refuses every one with the same error.
  struct Refusing final : EventSink {
    int emitted = 0;
    Status emit(std::string_view, std::string) override {
      ++emitted;
      return Error{"the window is gone"};
    }
  } refusing;
  // A temporary file takes what the EmissionWatch writes, and the test reads it back afterwards.
  std::FILE* output = std::tmpfile();
  ASSERT_NE(output, nullptr);
  EmissionWatch watch(refusing, output);
  node.use_relay(relay);
  // The plain answer's step emits "mempool" and carries on to its end; the loop then stops.
  run({answer(R"("welcome")"), relay_closed()}, &watch);
  // The loop ends with the refusal's text. It pulled only the answer, so the closing is never
  // reached. The one refused emission is the "mempool" that the answer's step sends.
  EXPECT_EQ(exit_reason, "the window is gone");
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refusing.emitted, 1);
  // The watch writes the refusal as one line, which `fgets` reads back from the start of the file.
  // Nothing reaches the node's log.
  std::rewind(output);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, output), nullptr);
  std::fclose(output);
  EXPECT_STREQ(line, "the window is gone\n");
  EXPECT_TRUE(node.log.lines.empty());
}

}  // namespace
}  // namespace qv::node
