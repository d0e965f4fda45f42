/*
 * Exercises membership gossip. Outnode messages take a validator out and record the peer,
 * validator sync messages add a validator once, relay sync messages store a new relay per wallet
 * and dial it, and count_relays dials known relays until three are in use. Most cases use a fresh
 * TestNode, arm store faults to check each error text or log line, and set GossipBounds in the
 * node state. The bounds show that collections grown by gossip stop at their limit, logging only
 * the first drop after each time they fill.
 */
#include "consensus/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "consensus/block_generation.h"
#include "consensus/gossip_handler.h"
#include "consensus/relay_upkeep.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"
#include "wire/messages.h"
#include "wire/relay_records.h"

namespace qv::consensus {
namespace {

using testing::test_peer_id;
using testing::test_wallet;
using testing::TestNode;

TEST(Outnode, RemovesTheValidatorAndRecordsItEvenWhenUnknown) {
  TestNode node;
  const chain::PeerId peer = test_peer_id(4);
  node.add_validator(peer, test_wallet(4).key, 3);
  // The second outnode for the same peer finds no validator to delete, yet is still recorded and
  // still emits its status, so both messages leave the same trace.
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, true}, node.world, node.state).ok());
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world, node.state).ok());
  EXPECT_TRUE(node.all(kValidatorsCollection).empty());
  EXPECT_EQ(node.all(kOutnodesCollection).size(), 2u);
  EXPECT_EQ(node.events.named("status").size(), 2u);
  EXPECT_EQ(node.events.named("status")[0].payload, "\"" + peer.to_text() + " left\"");
  EXPECT_EQ(
      node.log.lines,
      (std::vector<std::string>{
          "outnode: " + peer.to_text(), "Inserted " + peer.to_text() + " to outnodes collection",
          "outnode: " + peer.to_text(), "Inserted " + peer.to_text() + " to outnodes collection"}));
}

TEST(Outnode, AFailedDeleteEndsSilentlyAndAFailedInsertIsLogged) {
  TestNode node;
  const chain::PeerId peer = test_peer_id(4);
  // A failed delete stops handling early: success is returned, but no status is emitted and no
  // outnode is stored.
  node.faults->fail(store::Operation::delete_one, "validators", 1);
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world, node.state).ok());
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_TRUE(node.all(kOutnodesCollection).empty());
  // A failed outnode insert is only logged; the handler still reports success.
  node.faults->fail(store::Operation::insert_one, "outnodes", 1);
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world, node.state).ok());
  EXPECT_TRUE(node.log.has("Failed to insert " + peer.to_text() + " to outnodes collection"));
}

TEST(SyncMessage, AddsANewValidatorOnce) {
  TestNode node;
  const wire::VSync record{test_peer_id(4), "hi", test_wallet(4).key, std::nullopt, "1.2.3.4", "d"};
  ASSERT_TRUE(handle_sync_message(record, node.world, node.state).ok());
  // The repeat finds the peer already stored, so it adds no document and emits no second status.
  ASSERT_TRUE(handle_sync_message(record, node.world, node.state).ok());
  ASSERT_EQ(node.all(kValidatorsCollection).size(), 1u);
  EXPECT_EQ(node.events.named("status").size(), 1u);
}

TEST(RelaySync, StoresANewRelayAndTopsUpTheConnections) {
  TestNode node;
  const wire::RelaySync message{test_peer_id(6), "relay-wallet", "/ip4/127.0.0.1/tcp/7000"};
  // The relay is stored, announced with a status event, and dialed because no relays are in use
  // yet.
  ASSERT_TRUE(handle_relay_sync(message, node.world, node.state).ok());
  ASSERT_EQ(node.all(kKnownRelaysCollection).size(), 1u);
  EXPECT_TRUE(node.log.has("Inserted relay to relays collection: /ip4/127.0.0.1/tcp/7000"));
  EXPECT_EQ(node.events.named("status")[0].payload,
            "\"New relay discovered: " + test_peer_id(6).to_text() + "\"");
  EXPECT_EQ(node.network.dials, std::vector<std::string>{"/ip4/127.0.0.1/tcp/7000"});
  EXPECT_TRUE(node.log.has("Dialing relay at /ip4/127.0.0.1/tcp/7000"));

  // The same wallet again, with another peer id and address: nothing changes.
  const wire::RelaySync again{test_peer_id(7), "relay-wallet", "/ip4/127.0.0.1/tcp/7001"};
  // Relays are matched by wallet, so a known wallet with a new peer id and address is only logged,
  // with the new peer id.
  ASSERT_TRUE(handle_relay_sync(again, node.world, node.state).ok());
  EXPECT_EQ(node.all(kKnownRelaysCollection).size(), 1u);
  EXPECT_TRUE(
      node.log.has("Relay already exists in relays collection: " + test_peer_id(7).to_text()));
}

TEST(RelaySync, DatabaseFailuresGiveTheirTexts) {
  TestNode node;
  const wire::RelaySync message{test_peer_id(6), "w", "/ip4/127.0.0.1/tcp/7000"};
  // Each fault fails once, so the failing lookup and the failing insert are checked one after the
  // other.
  node.faults->fail(store::Operation::find_one, "relays", 1);
  EXPECT_EQ(handle_relay_sync(message, node.world, node.state).error(),
            "Error checking for existing relay");
  node.faults->fail(store::Operation::insert_one, "relays", 1);
  EXPECT_EQ(handle_relay_sync(message, node.world, node.state).error(),
            "Failed to insert relay to relays collection");
}

// Delivers one gossip message through the handler, as the event loop does.
Status deliver(TestNode& node, const wire::GossipMessage& message) {
  const std::string payload = wire::write_gossip_message_json(message);
  return handle_gossip_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                    payload.size()),
      node.world, node.identity, node.state);
}

// Each collection that membership gossip grows takes documents up to its bound; a message that
// would add one more adds nothing, what is stored stays, and only the first drop is logged. An
// `Outnode` beyond the bound still takes its peer out of the set, with its " left" status.
TEST(MembershipBounds, GossipAddsUpToTheBoundAndDropsTheRest) {
  // bound points into GossipBounds so one loop can lower each limit; events_beyond_bound is 1 only
  // for Outnode, which emits its status even when its record is dropped.
  struct Case {
    std::string_view collection;
    std::size_t GossipBounds::*bound;
    wire::GossipMessage (*message)(int seed);
    std::size_t events_beyond_bound;  // per message
  };
  const Case cases[] = {
      {kOutnodesCollection, &GossipBounds::outnodes,
       [](int seed) -> wire::GossipMessage {
         return wire::Outnode{test_peer_id(seed), false};
       },
       1},
      {kValidatorsCollection, &GossipBounds::validators,
       [](int seed) -> wire::GossipMessage {
         return wire::VSync{test_peer_id(seed), "hi", test_wallet(seed).key, 1, "1.2.3.4", "d"};
       },
       0},
      {kKnownRelaysCollection, &GossipBounds::relays,
       [](int seed) -> wire::GossipMessage {
         return wire::RelaySync{test_peer_id(seed), "wallet-" + std::to_string(seed),
                                "/ip4/127.0.0.1/tcp/" + std::to_string(7000 + seed)};
       },
       0},
  };
  for (const Case& c : cases) {
    TestNode node;
    node.state.bounds.*c.bound = 2;
    const auto full_lines = [&] {
      return std::count_if(node.log.lines.begin(), node.log.lines.end(), [&](const std::string& l) {
        return l.rfind(std::string(kCollectionFull) + std::string(c.collection), 0) == 0;
      });
    };
    // Seeds 10 and 11 fill the bound of 2 without a full line.
    ASSERT_TRUE(deliver(node, c.message(10)).ok()) << c.collection;
    ASSERT_TRUE(deliver(node, c.message(11)).ok()) << c.collection;
    const std::vector<store::Document> at_bound = node.all(c.collection);
    EXPECT_EQ(at_bound.size(), 2u) << c.collection;
    EXPECT_EQ(full_lines(), 0) << c.collection;

    const std::size_t events = node.events.events.size();
    // Seeds 12 to 14 are all dropped: for outnodes that adds 3 * 1 = 3 status events, for the
    // others none, and one full line in all.
    for (int seed = 12; seed < 15; ++seed) {
      ASSERT_TRUE(deliver(node, c.message(seed)).ok()) << c.collection;
    }
    const std::vector<store::Document> after = node.all(c.collection);
    ASSERT_EQ(after.size(), 2u) << c.collection;
    // Documents are compared in cursor order as BSON, so dropped messages must leave stored
    // content untouched, not just the count.
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_TRUE(bson_equal(after[i].bson(), at_bound[i].bson())) << c.collection;
    }
    EXPECT_EQ(node.events.events.size(), events + 3 * c.events_beyond_bound) << c.collection;
    EXPECT_EQ(full_lines(), 1) << c.collection;

    // Room again: the next message is taken, and a later overflow is logged once more.
    ASSERT_TRUE(node.raw.collection(c.collection).delete_one(store::Document()).ok());
    ASSERT_TRUE(deliver(node, c.message(15)).ok()) << c.collection;
    EXPECT_EQ(node.all(c.collection).size(), 2u) << c.collection;
    ASSERT_TRUE(deliver(node, c.message(16)).ok()) << c.collection;
    EXPECT_EQ(full_lines(), 2) << c.collection;
  }
}

// A full `outnodes` holds back only the record of the removal, which comes last: the validator
// is deleted and its " left" status emitted first, as under the bound.
TEST(MembershipBounds, AFullOutnodesCollectionStillTakesTheValidatorOut) {
  TestNode node;
  // With a bound of 1, the made-up peer fills outnodes, so the real peer's record is dropped with
  // the bound named in the log line.
  node.state.bounds.outnodes = 1;
  const std::string made_up = test_peer_id(5).to_text();
  const std::string real = test_peer_id(4).to_text();
  node.add_validator(test_peer_id(4), test_wallet(4).key, 3);
  ASSERT_TRUE(deliver(node, wire::Outnode{test_peer_id(5), false}).ok());
  ASSERT_TRUE(deliver(node, wire::Outnode{test_peer_id(4), false}).ok());
  EXPECT_TRUE(node.all(kValidatorsCollection).empty());
  EXPECT_EQ(node.all(kOutnodesCollection).size(), 1u);
  EXPECT_EQ(node.events.events, (std::vector<testing::Event>{{"status", "\"" + made_up + " left\""},
                                                             {"status", "\"" + real + " left\""}}));
  EXPECT_EQ(node.log.lines,
            (std::vector<std::string>{
                "outnode: " + made_up, "Inserted " + made_up + " to outnodes collection",
                "outnode: " + real,
                std::string(kCollectionFull) + "outnodes (1): gossip that adds to it is dropped"}));
}

TEST(MembershipBounds, AKnownRelayIsReportedAsKnownWhenRelaysAreFull) {
  TestNode node;
  node.state.bounds.relays = 1;
  // The existence check runs before the bound check, so a repeat of a stored relay is reported as
  // known and logs no full line.
  const wire::RelaySync message{test_peer_id(6), "relay-wallet", "/ip4/127.0.0.1/tcp/7000"};
  ASSERT_TRUE(deliver(node, message).ok());
  ASSERT_TRUE(deliver(node, message).ok());
  EXPECT_TRUE(
      node.log.has("Relay already exists in relays collection: " + test_peer_id(6).to_text()));
  EXPECT_EQ(std::count_if(node.log.lines.begin(), node.log.lines.end(),
                          [](const std::string& l) { return l.rfind(kCollectionFull, 0) == 0; }),
            0);
}

// Writes relays with no peer id straight into the store, bypassing gossip handling and its bounds.
void store_relays(TestNode& node, std::string_view collection, std::vector<std::string> addrs) {
  for (const std::string& addr : addrs) {
    const chain::Relay relay{std::nullopt, "w", addr};
    ASSERT_TRUE(node.raw.collection(collection)
                    .insert_one(store::Document::copy_of(*wire::relay_to_document(relay)))
                    .ok());
  }
}

// Dials equal the smaller of 3 minus relays in use and the relays known: (2,3) gives 1, (0,2)
// gives 2, (1,3) gives 2 even though two drawn addresses are unparsable, since the fake network
// records every dial.
TEST(CountRelays, DialsAsManyAsAreMissingToMakeThree) {
  struct Case {
    int in_use;
    std::vector<std::string> known;
    std::size_t dials;
  };
  const Case cases[] = {
      {2, {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.2/tcp/1", "/ip4/1.1.1.3/tcp/1"}, 1},
      {0, {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.2/tcp/1"}, 2},
      {3, {"/ip4/1.1.1.1/tcp/1"}, 0},
      {0, {}, 0},
      {1, {"bad", "bad", "/ip4/1.1.1.1/tcp/1"}, 2},  // drawn in stored order by the fake source
  };
  for (const Case& c : cases) {
    TestNode node;
    node.random.script.assign(c.known.size(), 0);  // each swap with the first: a fixed order
    store_relays(node, kKnownRelaysCollection, c.known);
    std::vector<std::string> in_use(static_cast<std::size_t>(c.in_use), "/ip4/9.9.9.9/tcp/1");
    store_relays(node, kRelaysInUseCollection, in_use);
    ASSERT_TRUE(count_relays(node.world).ok());
    EXPECT_EQ(node.network.dials.size(), c.dials) << c.in_use;
  }
}

TEST(CountRelays, LogsRefusedDialsAndCountFailures) {
  TestNode node;
  // The address contains "refuse", so the fake network refuses it and the error text is logged
  // without failing the call.
  store_relays(node, kKnownRelaysCollection, {"/ip4/1.1.1.1/tcp/1/refuse"});
  ASSERT_TRUE(count_relays(node.world).ok());
  EXPECT_TRUE(node.log.has("Failed to dial relay at /ip4/1.1.1.1/tcp/1/refuse: dial refused"));
  node.faults->fail(store::Operation::count, "relay");
  EXPECT_EQ(count_relays(node.world).error(), "Failed to count relays");
  // Faults are cleared so that only the find fault applies and the count succeeds on the next
  // call.
  node.faults->clear();
  node.faults->fail(store::Operation::find, "relays");
  EXPECT_EQ(count_relays(node.world).error(), "Failed to find relays");
}

}  // namespace
}  // namespace qv::consensus
