// Only the relay the node dialled becomes the relay in use: a js-libp2p peer that connects to the
// joining node before the relay's connection is up gets no handshake and changes nothing, and its
// hanging up does not end the node; the relay gets the handshake, and the node ends only when
// the relay goes away. The node runs on its real swarm and event loop with an in-memory store.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../p2p/host_fixture.h"
#include "../p2p/js_process.h"
#include "chain/bson_reader.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
#include "node/connection_events.h"
#include "node/event_loop.h"
#include "node/swarm_network.h"
#include "node/swarm_setup.h"
#include "store/database.h"
#include "wire/envelopes.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;

// Serves as both the event sink and the log sink of the loop's world. Events are kept under a
// mutex because `emit` runs on the loop's thread while the test thread reads them through
// `payloads`. Log lines are dropped.
class SharedRecord final : public EventSink, public LogSink {
 public:
  // Records each event in the order it comes and always returns an empty Status, so no emission is
  // ever refused and the loop never ends for that reason.
  Status emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  void write_log(std::string_view) override {}
  // Copies out, under the lock, the payloads of every event with this name, in emission order. The
  // result is empty if there are none.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [event, payload] : events_) {
      if (event == name) found.push_back(payload);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Real wall-clock time, because the loop runs against live peers in real time.
class SystemClock final : public consensus::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

// Every draw returns its lower bound, so any random choice the loop makes is the same on each run.
class FirstRandom final : public consensus::RandomSource {
 public:
  std::int64_t uniform_int(std::int64_t low, std::int64_t) override { return low; }
};

// The relay is a host with the node's gossipsub settings, gossip topic and request protocol. It
// listens on loopback tcp/0, so the system picks a free port; that port is read back through
// `listen_addresses`.
std::unique_ptr<p2p::Host> make_relay(p2p::testing::NetworkThread& network) {
  p2p::HostConfig config;
  config.behaviours = {p2p::HostBehaviour::gossipsub, p2p::HostBehaviour::request_response,
                       p2p::HostBehaviour::ping};
  config.gossipsub = node_gossipsub_config();
  config.gossip_topics = {kGossipTopic};
  config.request_response.protocol = kRequestProtocol;
  config.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  return p2p::Host::create(network.executor(), p2p::Keypair::generate(), std::move(config)).value();
}

TEST(DialledRelay, AnInboundPeerThatConnectsFirstIsNotTakenForTheRelay) {
  if (!p2p::testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  p2p::testing::NetworkThread network;
  auto made = create_swarm(network.executor());
  ASSERT_TRUE(made.ok()) << made.error();
  NodeSwarm& swarm = *made->first;
  SwarmNetwork node_network(swarm);
  std::unique_ptr<p2p::Host> relay = make_relay(network);
  // The relay's first listen address with its peer id appended is the address the node dials and
  // the one stored as the relay in use.
  const std::string relay_address =
      relay->listen_addresses().front().to_string() + "/p2p/" + relay->local_peer_id().to_text();

  store::Database database = store::open_memory_database();
  const chain::GeneratedKeypair relay_wallet = chain::generate_keypair();
  // The stored record leaves its first field empty. At the end, the test expects the stored
  // record's peer id to be the relay's, so the node must fill it in from the relay it dialled.
  const chain::Relay dialled{std::nullopt, chain::WalletKey(relay_wallet.public_key).to_text(),
                             relay_address};
  ASSERT_TRUE(database.collection(kRelaysInUseCollection)
                  .insert_one(store::Document::copy_of(*wire::relay_to_document(dialled)))
                  .ok());

  // The stranger connects to the node first.
  p2p::testing::JsProcess stranger;
  ASSERT_TRUE(stranger.start("peer.mjs"));
  // The second component of the swarm's first listen address (/ip4/.../tcp/<port>) is its port.
  // The stranger needs it to reach the node.
  const std::string port = swarm.listen_addresses().front().components()[1].value;
  const std::string node_address =
      "/ip4/127.0.0.1/tcp/" + port + "/p2p/" + swarm.local_peer_id().to_text();
  // The stranger dials before the event loop starts and before the node dials the relay, so its
  // connection is the first one the loop meets.
  auto dialled_in = stranger.call({{"op", "dial"}, {"addr", node_address}});
  ASSERT_TRUE(dialled_in.value("ok", false)) << dialled_in.dump();

  const chain::GeneratedKeypair own = chain::generate_keypair();
  const consensus::NodeIdentity identity{chain::WalletKey(own.public_key),
                                         to_chain_peer_id(made->second).value(), own.phrase};
  SharedRecord record;
  SystemClock clock;
  FirstRandom random;
  // `record` is passed twice, once as the event sink and once as the log sink. The last member is
  // a callable that always returns an empty Status.
  EventLoopWorld world{database, record, record, clock, random, [] { return Status{}; }};
  std::string exit_reason;
  std::atomic<bool> ended{false};
  // `run_event_loop` blocks until the node ends, so it runs on its own thread. `ended` lets the
  // test check that the loop is still running after the stranger hangs up.
  std::thread loop([&] {
    run_event_loop([&] { return node_network.next_event(); }, node_network, world, identity,
                   exit_reason);
    ended = true;
  });
  // Its destructor runs on every way out of the test, including a failed ASSERT. It shuts the
  // relay down so the loop sees the relay go and returns, then joins the thread, which the loop
  // must end with `kConnectionLost`. Without it, a failing assertion would destroy a joinable
  // std::thread, which calls std::terminate. Because it is declared after `loop`, it is destroyed
  // first.
  struct Ending {
    p2p::Host& relay;
    std::thread& loop;
    std::string& exit_reason;
    ~Ending() {
      relay.shutdown();
      loop.join();
      EXPECT_EQ(exit_reason, kConnectionLost);
    }
  } ending{*relay, loop, exit_reason};

  // Then the node's own dial reaches the relay, which gets the handshake.
  ASSERT_EQ(node_network.dial(relay_address).kind, consensus::DialOutcome::Kind::started);
  // Waits up to 20 s for an inbound request at the relay. The request must come from the node's
  // own peer id and carry the handshake envelope, which shows the relay, not the stranger, got the
  // handshake.
  auto handshake = p2p::testing::wait_for<p2p::InboundRequest>(*relay, 20s);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->peer, swarm.local_peer_id());
  EXPECT_EQ(*wire::read_request_envelope_cbor(handshake->data), R"({"Handshake":"handshake"})");

  // The stranger hangs up: the node goes on with its relay.
  auto hung_up = stranger.call({{"op", "hangup"}, {"addr", node_address}});
  ASSERT_TRUE(hung_up.value("ok", false)) << hung_up.dump();
  // Half a second gives the loop time to handle the stranger's disconnection. Had it taken that
  // disconnection for the relay's, the loop would have ended and `ended` would be true.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended);

  // The "relay" event's payload is the peer id as a JSON string, so it is quoted. Exactly one such
  // event, naming the dialled relay, means the stranger was never announced.
  const std::string relay_text = "\"" + relay->local_peer_id().to_text() + "\"";
  EXPECT_EQ(record.payloads("relay"), std::vector<std::string>{relay_text});
  // The single record in the relays-in-use collection must now carry the relay's peer id, filled
  // in on connection.
  auto stored = database.collection(kRelaysInUseCollection).find_one(store::Document());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(chain::read_relay_bson(*(**stored).bson())->peerid->to_text(),
            relay->local_peer_id().to_text());
}

}  // namespace
}  // namespace qv::node
