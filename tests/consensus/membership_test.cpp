#include "consensus/membership.h"

#include <gtest/gtest.h>

#include "consensus/block_generation.h"
#include "consensus/relay_upkeep.h"
#include "consensus/synced_validators.h"
#include "consensus_fixture.h"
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
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, true}, node.world).ok());
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world).ok());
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
  node.faults->fail(store::Operation::delete_one, "validators", 1);
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world).ok());
  EXPECT_TRUE(node.events.events.empty());
  EXPECT_TRUE(node.all(kOutnodesCollection).empty());
  node.faults->fail(store::Operation::insert_one, "outnodes", 1);
  ASSERT_TRUE(handle_outnode(wire::Outnode{peer, false}, node.world).ok());
  EXPECT_TRUE(node.log.has("Failed to insert " + peer.to_text() + " to outnodes collection"));
}

TEST(SyncMessage, AddsANewValidatorOnce) {
  TestNode node;
  const wire::VSync record{test_peer_id(4), "hi", test_wallet(4).key, std::nullopt, "1.2.3.4", "d"};
  ASSERT_TRUE(handle_sync_message(record, node.world).ok());
  ASSERT_TRUE(handle_sync_message(record, node.world).ok());
  ASSERT_EQ(node.all(kValidatorsCollection).size(), 1u);
  EXPECT_EQ(node.events.named("status").size(), 1u);
}

TEST(RelaySync, StoresANewRelayAndTopsUpTheConnections) {
  TestNode node;
  const wire::RelaySync message{test_peer_id(6), "relay-wallet", "/ip4/127.0.0.1/tcp/7000"};
  ASSERT_TRUE(handle_relay_sync(message, node.world).ok());
  ASSERT_EQ(node.all(kKnownRelaysCollection).size(), 1u);
  EXPECT_TRUE(node.log.has("Inserted relay to relays collection: /ip4/127.0.0.1/tcp/7000"));
  EXPECT_EQ(node.events.named("status")[0].payload,
            "\"New relay discovered: " + test_peer_id(6).to_text() + "\"");
  EXPECT_EQ(node.network.dials, std::vector<std::string>{"/ip4/127.0.0.1/tcp/7000"});
  EXPECT_TRUE(node.log.has("Dialing relay at /ip4/127.0.0.1/tcp/7000"));

  // The same wallet again, with another peer id and address: nothing changes.
  const wire::RelaySync again{test_peer_id(7), "relay-wallet", "/ip4/127.0.0.1/tcp/7001"};
  ASSERT_TRUE(handle_relay_sync(again, node.world).ok());
  EXPECT_EQ(node.all(kKnownRelaysCollection).size(), 1u);
  EXPECT_TRUE(
      node.log.has("Relay already exists in relays collection: " + test_peer_id(7).to_text()));
}

TEST(RelaySync, DatabaseFailuresGiveTheirTexts) {
  TestNode node;
  const wire::RelaySync message{test_peer_id(6), "w", "/ip4/127.0.0.1/tcp/7000"};
  node.faults->fail(store::Operation::find_one, "relays", 1);
  EXPECT_EQ(handle_relay_sync(message, node.world).error(), "Error checking for existing relay");
  node.faults->fail(store::Operation::insert_one, "relays", 1);
  EXPECT_EQ(handle_relay_sync(message, node.world).error(),
            "Failed to insert relay to relays collection");
}

void store_relays(TestNode& node, std::string_view collection, std::vector<std::string> addrs) {
  for (const std::string& addr : addrs) {
    const chain::Relay relay{std::nullopt, "w", addr};
    ASSERT_TRUE(node.raw.collection(collection)
                    .insert_one(store::Document::copy_of(*wire::relay_to_document(relay)))
                    .ok());
  }
}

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
  store_relays(node, kKnownRelaysCollection, {"/ip4/1.1.1.1/tcp/1/refuse"});
  ASSERT_TRUE(count_relays(node.world).ok());
  EXPECT_TRUE(node.log.has("Failed to dial relay at /ip4/1.1.1.1/tcp/1/refuse: dial refused"));
  node.faults->fail(store::Operation::count, "relay");
  EXPECT_EQ(count_relays(node.world).error(), "Failed to count relays");
  node.faults->clear();
  node.faults->fail(store::Operation::find, "relays");
  EXPECT_EQ(count_relays(node.world).error(), "Failed to find relays");
}

}  // namespace
}  // namespace qv::consensus
