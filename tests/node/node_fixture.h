// Test support for the node's steps: a recording swarm with the node's own operations, and a
// node on the real in-memory store (wrapped for fault injection) with the recording events, log,
// clock and random source of the consensus tests, lent to the steps as one NodeContext.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consensus/node_state.h"
#include "consensus/world.h"
#include "consensus_fixture.h"
#include "node/node_context.h"
#include "node/node_network.h"
#include "store/database.h"
#include "store/fault_injection.h"

namespace qv::node::testing {

using consensus::testing::Event;
using consensus::testing::FakeClock;
using consensus::testing::Published;
using consensus::testing::RecordingEvents;
using consensus::testing::RecordingLog;
using consensus::testing::ScriptedRandom;
using consensus::testing::SentRequest;
using consensus::testing::TestWallet;

class RecordingNodeNetwork : public NodeNetwork {
 public:
  Status publish(std::string_view topic, std::string payload) override;
  consensus::DialOutcome dial(std::string_view address) override;
  void send_request(const chain::PeerId& peer, std::string request_json) override;
  void add_explicit_peer(const chain::PeerId& peer) override;
  void disconnect(const chain::PeerId& peer) override;

  bool fail_publish = false;
  std::vector<Published> published;
  std::vector<SentRequest> requests;
  std::vector<std::string> dials;
  std::vector<chain::PeerId> explicit_peers;
  std::vector<chain::PeerId> disconnected;
};

class NodeFixture {
 public:
  explicit NodeFixture(int wallet_seed = 1, int peer_seed = 1);

  // Puts the relay in `relay` (in use) and makes it the node's connected relay.
  void use_relay(const chain::Relay& relay);
  void add_known_relay(const chain::Relay& relay);
  std::vector<store::Document> all(std::string_view collection);
  std::vector<chain::Relay> relays(std::string_view collection);
  std::vector<std::string> event_texts(std::string_view name) const;

  std::shared_ptr<store::FaultInjector> faults = std::make_shared<store::FaultInjector>();
  store::Database raw = store::open_memory_database();
  store::Database database = store::with_faults(raw, faults);
  RecordingNodeNetwork network;
  FakeClock clock;
  ScriptedRandom random;
  RecordingEvents events;
  RecordingLog log;
  consensus::World world{database, network, clock, random, events, log};
  const TestWallet& wallet;
  consensus::NodeIdentity identity;
  consensus::NodeState state;
  // What the joining's snapshot step does; by default nothing.
  std::function<Status()> snapshot = [] { return Status{}; };
  int snapshot_calls = 0;
  NodeContext context{world, network, identity, state, [this] {
                        ++snapshot_calls;
                        return snapshot();
                      }};
};

// A relay record with a peer id from test_peer_id(peer_seed) and an address that names it.
chain::Relay test_relay(int peer_seed, int wallet_seed);

// The JSON string payload of a text event, as emit_text sends it.
std::string json_text(std::string_view text);

}  // namespace qv::node::testing
