// The connection steps and the relay collections they keep.
#include "node/connection_events.h"

#include <gtest/gtest.h>

#include "consensus/documents.h"
#include "consensus_fixture.h"
#include "node_fixture.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

using consensus::testing::test_peer_id;
using testing::json_text;
using testing::NodeFixture;
using testing::test_relay;

// The node as relay dialling leaves it: test_relay(9, 9) is in use, but its stored record has no
// peer id yet.
class ConnectionEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // As relay dialling leaves it: the dialled relay in use without a peer id.
    chain::Relay dialled = relay;
    // Only the stored copy loses its id. The `relay` member keeps its id for the expectations,
    // because member initialisers run before SetUp.
    dialled.peerid.reset();
    node.use_relay(dialled);
  }
  NodeFixture node;
  chain::Relay relay = test_relay(9, 9);
};

TEST_F(ConnectionEvents, FirstConnectionRecordsTheRelayAndSendsTheHandshake) {
  // An empty result means the connection loop goes on; a LoopStop tells the loop how to end.
  EXPECT_FALSE(on_connection_established(relay.peerid.value(), true, node.context));

  EXPECT_EQ(node.state.connected_relay.peerid, relay.peerid);
  // The stored record is completed with the peer id, so it now equals the full relay.
  EXPECT_EQ(node.relays("relay"), std::vector<chain::Relay>{relay});
  EXPECT_EQ(node.network.explicit_peers, std::vector<chain::PeerId>{*relay.peerid});
  // The line shows the flag as it was before the handshake went out.
  EXPECT_EQ(node.log.lines, std::vector<std::string>{"sync_request_sent: false"});
  ASSERT_EQ(node.network.requests.size(), 1u);
  EXPECT_EQ(node.network.requests[0].peer, *relay.peerid);
  EXPECT_EQ(node.network.requests[0].json, "{\"Handshake\":\"handshake\"}");
  EXPECT_TRUE(node.state.sync_request_sent);
  // The relay, our own peer id and the handshaking status are emitted in this order.
  EXPECT_EQ(node.events.events, (std::vector<consensus::testing::Event>{
                                    {"relay", json_text(relay.peerid->to_text())},
                                    {"peerid", json_text(node.identity.peer_id.to_text())},
                                    {"status", json_text("Handshaking...")}}));
}

// Before the handshake only our own dial to the relay's peer id counts: an inbound connection
// (even one claiming the relay's id) or a connection to another peer changes nothing, and the
// relay's connection after them still gets the handshake.
TEST_F(ConnectionEvents, OnlyTheDialledRelayIsTakenForTheRelayInUse) {
  struct Case {
    chain::PeerId peer;
    bool outbound;
  };
  const chain::PeerId other = test_peer_id(40);
  // An inbound connection from another peer, an inbound one claiming the relay's id, and our own
  // dial to another peer.
  for (const Case& c : {Case{other, false}, Case{*relay.peerid, false}, Case{other, true}}) {
    EXPECT_FALSE(on_connection_established(c.peer, c.outbound, node.context));
  }
  EXPECT_FALSE(node.state.connected_relay.peerid);
  EXPECT_FALSE(node.state.sync_request_sent);
  EXPECT_TRUE(node.network.requests.empty());
  EXPECT_TRUE(node.network.explicit_peers.empty());
  EXPECT_TRUE(node.events.events.empty());
  // The stored record still has no peer id, so none of these was taken for the relay.
  EXPECT_FALSE(node.relays("relay").at(0).peerid);

  // Our dial of the relay still gets the handshake, so the earlier connections used up nothing.
  EXPECT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  EXPECT_EQ(node.state.connected_relay.peerid, relay.peerid);
  ASSERT_EQ(node.network.requests.size(), 1u);
  EXPECT_EQ(node.network.requests[0].peer, *relay.peerid);
  EXPECT_EQ(node.relays("relay"), std::vector<chain::Relay>{relay});
}

TEST_F(ConnectionEvents, ARelayAddressWithoutPeerIdIsMatchedByOurDialAlone) {
  NodeFixture fresh;
  // The address names no peer, so only the direction of the connection can match it.
  chain::Relay unnamed{std::nullopt, relay.wallet, "/ip4/127.0.0.1/tcp/4001"};
  fresh.use_relay(unnamed);
  // An inbound connection from the relay's peer is not matched without a peer id in the address.
  EXPECT_FALSE(on_connection_established(*relay.peerid, false, fresh.context));
  EXPECT_TRUE(fresh.network.requests.empty());
  EXPECT_FALSE(on_connection_established(*relay.peerid, true, fresh.context));
  EXPECT_EQ(fresh.state.connected_relay.peerid, relay.peerid);
  EXPECT_EQ(fresh.network.requests.size(), 1u);
}

TEST_F(ConnectionEvents, FirstConnectionFailuresEndTheLoop) {
  struct Case {
    store::Operation operation;
    std::string_view text;
  };
  // In the third case the empty text marks "no stored record", and the fault operation is not
  // used. That case expects the same text as a failed lookup.
  for (const Case& c : {Case{store::Operation::update_one, kUpdatingRelayFailed},
                        Case{store::Operation::find_one, kFindingConnectedRelayFailed},
                        Case{store::Operation::delete_one, ""}}) {
    NodeFixture fresh;
    if (c.text.empty()) {
      // No document in `relay` at all.
      fresh.state.connected_relay = relay;
    } else {
      fresh.use_relay(relay);
      // Each injected fault hits the `relay` collection at a different step of the first
      // connection.
      fresh.faults->fail(c.operation, "relay");
    }
    std::optional<LoopStop> stop = on_connection_established(*relay.peerid, true, fresh.context);
    ASSERT_TRUE(stop);
    const std::string text =
        c.text.empty() ? std::string(kFindingConnectedRelayFailed) : std::string(c.text);
    EXPECT_EQ(stop->reason, text);
    EXPECT_EQ(stop->log_line, text);
    // These stops raise an error event and disconnect the relay, but emit no status.
    EXPECT_EQ(stop->status_event, std::nullopt);
    EXPECT_TRUE(stop->error_event);
    EXPECT_TRUE(stop->disconnect_relay);
    // No handshake, explicit peer or log line comes before the failure. Logging is left to the
    // loop, through log_line.
    EXPECT_FALSE(fresh.state.sync_request_sent);
    EXPECT_TRUE(fresh.network.requests.empty());
    EXPECT_TRUE(fresh.network.explicit_peers.empty());
    EXPECT_TRUE(fresh.log.lines.empty());
  }
}

// The first relay is already connected and handshaken. Its events, log and explicit peers are
// cleared, so each test sees only the switch.
class RelaySwitch : public ConnectionEvents {
 protected:
  void SetUp() override {
    ConnectionEvents::SetUp();
    // An ASSERT in SetUp stops the test before its body runs.
    ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
    node.events.events.clear();
    node.log.lines.clear();
    node.network.explicit_peers.clear();
  }
  chain::Relay second = test_relay(41, 41);
};

TEST_F(RelaySwitch, AKnownRelayMovesIntoUse) {
  // Two known relays wait in `relays`. The connection to `second` moves that one into `relay` and
  // leaves test_relay(42, 42).
  node.add_known_relay(second);
  node.add_known_relay(test_relay(42, 42));
  EXPECT_FALSE(on_connection_established(*second.peerid, true, node.context));

  EXPECT_EQ(node.relays("relay"), (std::vector<chain::Relay>{relay, second}));
  EXPECT_EQ(node.relays("relays"), std::vector<chain::Relay>{test_relay(42, 42)});
  EXPECT_EQ(node.network.explicit_peers, std::vector<chain::PeerId>{*second.peerid});
  // Topped up towards three relays: the one known relay left is dialled.
  EXPECT_EQ(node.network.dials, std::vector<std::string>{test_relay(42, 42).addr});
  EXPECT_EQ(node.event_texts("status"),
            std::vector<std::string>{
                json_text("connection stablished with: " + second.peerid->to_text())});
  // The relay in use stays the first one, and no second handshake is sent.
  EXPECT_EQ(node.state.connected_relay.peerid, relay.peerid);
  EXPECT_EQ(node.network.requests.size(), 1u);
}

TEST_F(RelaySwitch, AnUnknownPeerIsOnlyLogged) {
  node.add_known_relay(test_relay(42, 42));
  // The peer is not among the known relays, so the switch is only logged and nothing moves between
  // collections.
  EXPECT_FALSE(on_connection_established(*second.peerid, true, node.context));
  EXPECT_EQ(node.log.lines, std::vector<std::string>{
                                "Failed to insert relay: No relay found with the specified peerid "
                                "in its address"});
  EXPECT_EQ(node.relays("relay"), std::vector<chain::Relay>{relay});
  EXPECT_EQ(node.relays("relays").size(), 1u);
  EXPECT_TRUE(node.network.explicit_peers.empty());
  EXPECT_TRUE(node.event_texts("status").empty());
}

TEST_F(RelaySwitch, StoreFailuresAreLoggedWithTheirTexts) {
  struct Case {
    store::Operation operation;
    std::string_view collection;
    std::string_view text;
  };
  // Each failing store step is logged with its own text behind the same prefix.
  for (const Case& c : {Case{store::Operation::find_one, "relays", kQueryingRelaysFailed},
                        Case{store::Operation::delete_one, "relays", kDeletingRelayFailed},
                        Case{store::Operation::insert_one, "relay", kInsertingRelayFailed}}) {
    // Each case starts from no faults, an empty log and `second` added back as a known relay.
    node.faults->clear();
    node.log.lines.clear();
    node.add_known_relay(second);
    node.faults->fail(c.operation, c.collection);
    EXPECT_FALSE(on_connection_established(*second.peerid, true, node.context));
    EXPECT_EQ(node.log.lines,
              std::vector<std::string>{"Failed to insert relay: " + std::string(c.text)});
    EXPECT_TRUE(node.network.explicit_peers.empty());
    node.faults->clear();
    // An empty filter matches every document, so `relays` is emptied for the next case.
    ASSERT_TRUE(node.raw.collection("relays").delete_many(store::Document()).ok());
  }
  // A numeric peerid can be stored as a document but not read as a relay. The address matches
  // `second`, so the lookup finds this record.
  Result<store::Document> broken = store::Document::from_json(
      R"({"peerid": 5, "wallet": "w", "addr": ")" + std::string(second.addr) + R"("})");
  ASSERT_TRUE(broken.ok());
  ASSERT_TRUE(node.raw.collection("relays").insert_one(*broken).ok());
  node.log.lines.clear();
  EXPECT_FALSE(on_connection_established(*second.peerid, true, node.context));
  EXPECT_EQ(node.log.lines, std::vector<std::string>{"Failed to insert relay: " +
                                                     std::string(kRelayDocumentUnreadable)});
}

TEST_F(RelaySwitch, AFailedTopUpIsLoggedAndTheSwitchGoesOn) {
  node.add_known_relay(second);
  // A failed count of `relays` only stops the top-up dial.
  node.faults->fail(store::Operation::count, "relays");
  EXPECT_FALSE(on_connection_established(*second.peerid, true, node.context));
  EXPECT_TRUE(node.log.has("Failed to dial relay: Failed to count relays"));
  EXPECT_EQ(node.network.explicit_peers, std::vector<chain::PeerId>{*second.peerid});
  // The switch itself completes: `second` is an explicit peer and `relay` holds both relays.
  EXPECT_EQ(node.relays("relay").size(), 2u);
}

TEST_F(ConnectionEvents, ClosingTheLastRelayEndsTheLoop) {
  ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  node.events.events.clear();
  node.log.lines.clear();
  // Closing the only relay deletes its record and counts none left.
  std::optional<LoopStop> stop = on_connection_closed(*relay.peerid, node.context);
  const std::string report =
      "Connection closed with peer: " + relay.peerid->to_text() + ". Relays remaining: 0";
  EXPECT_EQ(node.log.lines, std::vector<std::string>{report});
  EXPECT_EQ(node.event_texts("status"), std::vector<std::string>{json_text(report)});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, "Your connection is lost, please try again.");
  EXPECT_EQ(stop->log_line, "No relays remaining, breaking connection loop");
  EXPECT_EQ(stop->status_event, std::nullopt);
  // There is no error event and no disconnect, because the connection is already closed.
  EXPECT_FALSE(stop->error_event);
  EXPECT_FALSE(stop->disconnect_relay);
  EXPECT_TRUE(node.all("relay").empty());
}

TEST_F(ConnectionEvents, ClosingOneOfSeveralRelaysGoesOn) {
  ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  const chain::Relay second = test_relay(41, 41);
  // Written straight into `relay`, so two relays are in use before one closes.
  ASSERT_TRUE(node.raw.collection("relay")
                  .insert_one(consensus::to_store(wire::relay_to_document(second)))
                  .ok());
  node.log.lines.clear();
  // One relay remains, so the loop goes on.
  EXPECT_FALSE(on_connection_closed(*second.peerid, node.context));
  EXPECT_EQ(node.log.lines,
            std::vector<std::string>{"Connection closed with peer: " + second.peerid->to_text() +
                                     ". Relays remaining: 1"});
  EXPECT_EQ(node.relays("relay"), std::vector<chain::Relay>{relay});
}

TEST_F(ConnectionEvents, FailedDeleteAndCountAreLoggedAndCountAsNoRelayLeft) {
  ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  node.log.lines.clear();
  node.faults->fail(store::Operation::delete_one, "relay");
  // Both the delete and the count of `relay` fail.
  node.faults->fail(store::Operation::count, "relay");
  std::optional<LoopStop> stop = on_connection_closed(*relay.peerid, node.context);
  ASSERT_TRUE(stop);
  // Each failure is logged with the injected text, and the failed count is reported as zero relays
  // remaining.
  EXPECT_EQ(
      node.log.lines,
      (std::vector<std::string>{
          "Failed to remove relay from collection: " + std::string(store::kInjectedFaultText),
          "Failed to count relays: " + std::string(store::kInjectedFaultText),
          "Connection closed with peer: " + relay.peerid->to_text() + ". Relays remaining: 0"}));
  // The failed delete leaves the record stored, yet the loop still stops.
  EXPECT_EQ(node.all("relay").size(), 1u);
}

TEST_F(ConnectionEvents, AFailedDialWithRelaysLeftIsSilent) {
  ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  node.events.events.clear();
  node.log.lines.clear();
  const chain::Relay second = test_relay(41, 41);
  ASSERT_TRUE(node.raw.collection("relay")
                  .insert_one(consensus::to_store(wire::relay_to_document(second)))
                  .ok());
  // With the first relay still in `relay`, a failed dial of `second` only removes `second`'s
  // record.
  EXPECT_FALSE(on_dial_failure(*second.peerid, node.context));
  EXPECT_TRUE(node.log.lines.empty());
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_EQ(node.relays("relay"), std::vector<chain::Relay>{relay});
}

TEST_F(ConnectionEvents, AFailedDialOfTheLastRelayEndsTheLoop) {
  ASSERT_FALSE(on_connection_established(*relay.peerid, true, node.context));
  node.events.events.clear();
  node.log.lines.clear();
  std::optional<LoopStop> stop = on_dial_failure(*relay.peerid, node.context);
  ASSERT_TRUE(stop);
  // The text has no space after the colon; the expectations match it exactly.
  const std::string report = "Dialing failed with:" + relay.peerid->to_text();
  EXPECT_EQ(stop->reason,
            "This may occur if relay that you want to connect is not running or not connected to "
            "the network. try again later.");
  EXPECT_EQ(stop->log_line, report);
  EXPECT_EQ(stop->status_event, report);
  EXPECT_FALSE(stop->error_event);
  EXPECT_FALSE(stop->disconnect_relay);
  // The loop reports; the step itself writes and emits nothing.
  EXPECT_TRUE(node.log.lines.empty());
  EXPECT_TRUE(node.events.events.empty());
}

// Before it has connected, the dialled relay's record in `relay` has no peer id: a failed dial of
// it is known by its address or by the peer id the address names, and
// ends the loop with the dial text; a failure of another dial changes nothing.
TEST_F(ConnectionEvents, AFailedDialOfTheRelayNotYetConnectedEndsTheLoop) {
  const std::string named = relay.peerid->to_text();
  const std::string unnamed_addr = "/ip4/127.0.0.1/tcp/4001";
  // `peer` and `failed_addr` describe the failed dial. `relay_addr` is where the stored record
  // points.
  struct Case {
    std::string name;
    std::string relay_addr;
    std::optional<chain::PeerId> peer;
    std::string failed_addr;
    std::optional<std::string> report;  // none: the failure is not the relay's
  };
  // A match is found by the peer id alone, by the same address alone, or by an address that names
  // no peer. The report uses the peer id the address names, or else the address itself.
  const Case cases[] = {
      {"its peer", relay.addr, relay.peerid, relay.addr, "Dialing failed with:" + named},
      {"its peer at another address", relay.addr, relay.peerid, "/ip4/127.0.0.1/tcp/9",
       "Dialing failed with:" + named},
      {"its address alone", relay.addr, std::nullopt, relay.addr, "Dialing failed with:" + named},
      {"an address without peer id", unnamed_addr, std::nullopt, unnamed_addr,
       "Dialing failed with:" + unnamed_addr},
      {"another peer", relay.addr, test_peer_id(40), "/ip4/127.0.0.1/tcp/9", std::nullopt},
      {"another address", unnamed_addr, std::nullopt, "/ip4/127.0.0.1/tcp/9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture fresh;
    // A fresh node per case, with the relay stored without a peer id at the case's address.
    fresh.use_relay(chain::Relay{std::nullopt, relay.wallet, c.relay_addr});
    std::optional<LoopStop> stop = on_dial_failure(c.peer, c.failed_addr, fresh.context);
    if (!c.report) {
      EXPECT_FALSE(stop);
      // A failure that is not the relay's leaves its record in place.
      EXPECT_EQ(fresh.all("relay").size(), 1u);
      continue;
    }
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->reason, kDialingFailedReason);
    EXPECT_EQ(stop->log_line, c.report);
    EXPECT_EQ(stop->status_event, c.report);
    EXPECT_FALSE(stop->error_event);
    // On a match the relay's record is removed.
    EXPECT_TRUE(fresh.all("relay").empty());
  }
}

TEST_F(ConnectionEvents, ADialThatTimedOutCountsAsFailed) {
  // SetUp stored the relay without a peer id, yet the status names the peer id that its address
  // carries.
  std::optional<LoopStop> stop = on_relay_dial_timed_out(node.context);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, kDialingFailedReason);
  EXPECT_EQ(stop->status_event, "Dialing failed with:" + relay.peerid->to_text());
  // As with a failed dial, the record of the relay is removed.
  EXPECT_TRUE(node.all("relay").empty());
}

}  // namespace
}  // namespace qv::node
